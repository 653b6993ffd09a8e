#include "settings/network_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "base/message_keys.h"
#include "base/messages.h"
#include "host/args.h"
#include "platform/file_read.h"
#include "core_guard/guard.h"

namespace qm {

namespace {

constexpr const char* kInvalid = keys::kNetworkSettingsInvalid;
// The file holds a few hundred bytes; anything near this is not ours.
constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

constexpr std::array<std::string_view, 3> kNetworkFields = {"proxyPort", "allowLan", "tun"};
constexpr std::array<std::string_view, 11> kTunFields = {"stack",      "mtu",          "strictRoute",  "ipv6",
                                                         "ipv6Chosen", "autoRedirect", "routeExclude", "killSwitch",
                                                         "dnsMode",    "dnsRemote",    "dnsDomestic"};
// The array form may leave off trailing fields that have defaults.
constexpr std::size_t kNetworkRequired = 2;
constexpr std::size_t kTunRequired = 7;

// The members of one record, from either JSON form, before conversion.
class Members {
 public:
  static Result<Members> of(const Json& value, std::string_view record, std::span<const std::string_view> names,
                            std::size_t required_in_array) {
    Members out(record);
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto known = std::find(names.begin(), names.end(), it.key());
        if (known == names.end()) return out.error("unknown field `" + it.key() + "`");
        out.members_[*known] = &it.value();
      }
      return out;
    }
    if (value.is_array()) {
      if (value.size() < required_in_array || value.size() > names.size()) {
        return out.error("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                         " with " + std::to_string(names.size()) + " elements");
      }
      for (std::size_t i = 0; i < value.size(); ++i) out.members_[names[i]] = &value[i];
      return out;
    }
    return out.error("invalid type: " + host::describe_json_type(value) + ", expected " + std::string(record));
  }

  // Null when absent; `required` turns absence into an error.
  Result<const Json*> get(std::string_view name, bool required) const {
    auto it = members_.find(name);
    if (it != members_.end()) return it->second;
    if (required) return error("missing field `" + std::string(name) + "`");
    return static_cast<const Json*>(nullptr);
  }

  Result<std::uint64_t> unsigned_member(std::string_view name, std::uint64_t max) const {
    ASSIGN_OR_RETURN(const Json* v, get(name, true));
    bool in_range = v->is_number_unsigned() ? v->get<std::uint64_t>() <= max
                                            : v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
                                                  static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max;
    if (!in_range) return mismatch(name, *v, "an integer from 0 to " + std::to_string(max));
    return v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>());
  }

  Status read_bool(std::string_view name, bool required, bool& out) const {
    ASSIGN_OR_RETURN(const Json* v, get(name, required));
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(name, *v, "a boolean");
    out = v->get<bool>();
    return {};
  }

  Status read_text(std::string_view name, bool required, std::string& out) const {
    ASSIGN_OR_RETURN(const Json* v, get(name, required));
    if (!v) return {};
    if (!v->is_string()) return mismatch(name, *v, "a string");
    out = v->get<std::string>();
    return {};
  }

  Status read_text_list(std::string_view name, std::vector<std::string>& out) const {
    ASSIGN_OR_RETURN(const Json* v, get(name, true));
    if (!v->is_array()) return mismatch(name, *v, "a sequence");
    out.clear();
    for (const Json& item : *v) {
      if (!item.is_string()) return mismatch(name, item, "a string");
      out.push_back(item.get<std::string>());
    }
    return {};
  }

 private:
  explicit Members(std::string_view record) : record_(record) {}

  std::unexpected<Error> error(std::string reason) const {
    return fail(kInvalid, reason + " in " + std::string(record_));
  }
  std::unexpected<Error> mismatch(std::string_view name, const Json& v, const std::string& expected) const {
    return error("invalid value for `" + std::string(name) + "`: " + host::describe_json_type(v) + ", expected " +
                 expected);
  }

  std::string_view record_;
  std::map<std::string_view, const Json*> members_;
};

Result<TunSettings> tun_settings_from_json(const Json& value) {
  ASSIGN_OR_RETURN(Members m, Members::of(value, "struct TunSettings", kTunFields, kTunRequired));
  TunSettings tun;
  RETURN_IF_ERROR(m.read_text("stack", true, tun.stack));
  ASSIGN_OR_RETURN(std::uint64_t mtu, m.unsigned_member("mtu", std::numeric_limits<std::uint32_t>::max()));
  tun.mtu = static_cast<std::uint32_t>(mtu);
  RETURN_IF_ERROR(m.read_bool("strictRoute", true, tun.strict_route));
  RETURN_IF_ERROR(m.read_bool("ipv6", true, tun.ipv6));
  RETURN_IF_ERROR(m.read_bool("ipv6Chosen", false, tun.ipv6_chosen));
  RETURN_IF_ERROR(m.read_bool("autoRedirect", true, tun.auto_redirect));
  RETURN_IF_ERROR(m.read_text_list("routeExclude", tun.route_exclude));
  RETURN_IF_ERROR(m.read_bool("killSwitch", false, tun.kill_switch));
  RETURN_IF_ERROR(m.read_text("dnsMode", false, tun.dns_mode));
  RETURN_IF_ERROR(m.read_text("dnsRemote", false, tun.dns_remote));
  RETURN_IF_ERROR(m.read_text("dnsDomestic", false, tun.dns_domestic));
  return tun;
}

OrderedJson ordered_form(const NetworkSettings& s) {
  const TunSettings& t = s.tun;
  OrderedJson tun;
  tun["stack"] = t.stack;
  tun["mtu"] = t.mtu;
  tun["strictRoute"] = t.strict_route;
  tun["ipv6"] = t.ipv6;
  tun["ipv6Chosen"] = t.ipv6_chosen;
  tun["autoRedirect"] = t.auto_redirect;
  tun["routeExclude"] = t.route_exclude;
  tun["killSwitch"] = t.kill_switch;
  tun["dnsMode"] = t.dns_mode;
  tun["dnsRemote"] = t.dns_remote;
  tun["dnsDomestic"] = t.dns_domestic;
  OrderedJson out;
  out["proxyPort"] = s.proxy_port;
  out["allowLan"] = s.allow_lan;
  out["tun"] = std::move(tun);
  return out;
}

}  // namespace

std::string_view listen_address(const NetworkSettings& settings) {
  return settings.allow_lan ? "0.0.0.0" : "127.0.0.1";
}

Result<NetworkSettings> network_settings_from_json(const Json& value) {
  ASSIGN_OR_RETURN(Members m, Members::of(value, "struct NetworkSettings", kNetworkFields, kNetworkRequired));
  NetworkSettings settings;
  ASSIGN_OR_RETURN(std::uint64_t port, m.unsigned_member("proxyPort", std::numeric_limits<std::uint16_t>::max()));
  settings.proxy_port = static_cast<std::uint16_t>(port);
  RETURN_IF_ERROR(m.read_bool("allowLan", true, settings.allow_lan));
  ASSIGN_OR_RETURN(const Json* tun, m.get("tun", false));
  if (tun) {
    ASSIGN_OR_RETURN(settings.tun, tun_settings_from_json(*tun));
  }
  return settings;
}

Result<NetworkSettings> parse_network_settings(std::string_view text) {
  Result<Json> value = parse_json_strict(text, JsonLimits{.max_depth = 8, .allow_duplicate_members = false});
  if (!value) return fail(kInvalid, value.error().detail);
  return network_settings_from_json(*value);
}

std::string network_settings_text(const NetworkSettings& settings) { return dump_json(ordered_form(settings)); }

OrderedJson network_settings_json(const NetworkSettings& settings) { return ordered_form(settings); }

Status validate_tun_settings(const TunSettings& tun) {
  const bool known_stack =
      tun.stack == "mixed" || tun.stack == "system" || tun.stack == "gvisor" || tun.stack == "sing-tun";
  if (!known_stack) return fail(keys::kSettingsTunStackInvalid);
  if (tun.mtu < kMinTunMtu || tun.mtu > kMaxTunMtu) return fail(keys::kSettingsTunMtuInvalid);
  if (tun.route_exclude.size() > kMaxRouteExclude) return fail(keys::kSettingsTunExcludeInvalid);
  for (const std::string& entry : tun.route_exclude) {
    if (!is_valid_cidr(entry)) return fail(keys::kSettingsTunExcludeInvalid, entry);
  }
  return {};
}

Result<NetworkSettings> read_network_settings(const std::filesystem::path& file) {
  auto bytes = platform::read_regular_file(file, kMaxSettingsFileBytes, platform::FinalLink::kFollow);
  if (!bytes) {
    const platform::FileReadError& error = bytes.error();
    if (error.failure == platform::FileReadFailure::kMissing) return NetworkSettings{};
    if (error.failure == platform::FileReadFailure::kTooLarge) return fail(kInvalid, "file too large");
    return fail_with(keys::kNetworkSettingsReadFailed, {{"error", error.text}});
  }
  ASSIGN_OR_RETURN(NetworkSettings settings, parse_network_settings(*bytes));
  if (!settings.tun.ipv6_chosen) settings.tun.ipv6 = false;
  if (settings.proxy_port < kMinProxyPort) return fail(keys::kSettingsPortInvalid);
  RETURN_IF_ERROR(validate_tun_settings(settings.tun));
  return settings;
}

}  // namespace qm
