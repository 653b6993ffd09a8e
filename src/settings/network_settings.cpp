/*
 * Reads, checks and writes the user's network settings. Two static record descriptions drive both
 * directions: decoding goes from text to a JSON value to the struct, and writing walks the same
 * field lists back. Decoding checks form and types; the port minimum and the TUN value rules come
 * afterwards in read_network_settings and validate_tun_settings, with their own error keys, so a
 * caller that decodes directly has to run those checks itself. An existing file that fails any of
 * this can be set aside before it is replaced.
 */
#include "settings/network_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/json_record.h"
#include "platform/file_read.h"
#include "platform/set_aside.h"
#include "config_policy/config_policy.h"

namespace qm {

namespace {

// The file holds a few hundred bytes; anything near this is not ours.
constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// The array form may leave off the trailing fields after the last required
// one (ipv6Chosen is optional but comes before required fields, so an array
// still gives it).
const JsonRecord<TunSettings>& tun_record() {
  // The order of these calls is the order of the array form and of the written members, so moving
  // a field changes what a stored array means. A seven-element array ends at routeExclude and
  // leaves the last four at their defaults.
  static const JsonRecord<TunSettings> record = JsonRecord<TunSettings>("TunSettings")
                                                    .field("stack", &TunSettings::stack)
                                                    .field("mtu", &TunSettings::mtu)
                                                    .field("strictRoute", &TunSettings::strict_route)
                                                    .field("ipv6", &TunSettings::ipv6)
                                                    .field("ipv6Chosen", &TunSettings::ipv6_chosen, JsonPresence::kOptional)
                                                    .field("autoRedirect", &TunSettings::auto_redirect)
                                                    .field("routeExclude", &TunSettings::route_exclude)
                                                    .field("killSwitch", &TunSettings::kill_switch, JsonPresence::kOptional)
                                                    .field("dnsMode", &TunSettings::dns_mode, JsonPresence::kOptional)
                                                    .field("dnsRemote", &TunSettings::dns_remote, JsonPresence::kOptional)
                                                    .field("dnsDomestic", &TunSettings::dns_domestic, JsonPresence::kOptional)
                                                    .array_form();
  return record;
}

// The port's own range is checked when the file is read, with its own key.
const JsonRecord<NetworkSettings>& network_record() {
  static const JsonRecord<NetworkSettings> record =
      JsonRecord<NetworkSettings>("NetworkSettings")
          .field("proxyPort", &NetworkSettings::proxy_port)
          .field("allowLan", &NetworkSettings::allow_lan)
          .record("tun", &NetworkSettings::tun, tun_record(), JsonPresence::kOptional)
          .array_form();
  return record;
}

}  // namespace

std::string_view listen_address(const NetworkSettings& settings) {
  return settings.allow_lan ? "0.0.0.0" : "127.0.0.1";
}

Result<NetworkSettings> network_settings_from_json(const Json& value) {
  std::expected<NetworkSettings, std::string> settings = network_record().read(value);
  // The reason names the record, as the command's refusal always has.
  if (!settings) return fail(keys::kNetworkSettingsInvalid, settings.error() + " in struct NetworkSettings");
  return *settings;
}

Result<NetworkSettings> parse_network_settings(std::string_view text) {
  // Valid settings nest three containers deep at most (the root, tun, routeExclude), well within
  // 8. Unlike in a profile, a repeated member is refused rather than resolved to the later one.
  Result<Json> value = parse_json_strict(text, JsonLimits{.max_depth = 8, .allow_duplicate_members = false});
  if (!value) return fail(keys::kNetworkSettingsInvalid, value.error().detail);
  return network_settings_from_json(*value);
}

std::string network_settings_text(const NetworkSettings& settings) {
  return dump_json(network_record().write(settings));
}

OrderedJson network_settings_json(const NetworkSettings& settings) { return network_record().write(settings); }

Status validate_tun_settings(const TunSettings& tun) {
  const bool known_stack =
      tun.stack == "mixed" || tun.stack == "system" || tun.stack == "gvisor" || tun.stack == "sing-tun";
  if (!known_stack) return fail(keys::kSettingsTunStackInvalid);
  // Both ends are allowed: 1280 and 9000 pass, 1279 and 9001 do not.
  if (tun.mtu < kMinTunMtu || tun.mtu > kMaxTunMtu) return fail(keys::kSettingsTunMtuInvalid);
  if (tun.route_exclude.size() > kMaxRouteExclude) return fail(keys::kSettingsTunExcludeInvalid);
  for (const std::string& entry : tun.route_exclude) {
    // The offending entry goes into the detail; a list that is too long gives the same key without
    // one.
    if (!is_valid_cidr(entry)) return fail(keys::kSettingsTunExcludeInvalid, entry);
  }
  return {};
}

Result<NetworkSettings> read_network_settings(const std::filesystem::path& file) {
  auto bytes = platform::read_regular_file(file, kMaxSettingsFileBytes, platform::FinalLink::kFollow);
  if (!bytes) {
    const platform::FileReadError& error = bytes.error();
    // Only a missing file means defaults. Other failures are reported, so stored choices are not
    // silently replaced by defaults.
    if (error.failure == platform::FileReadFailure::kMissing) return NetworkSettings{};
    if (error.failure == platform::FileReadFailure::kTooLarge) {
      return fail(keys::kNetworkSettingsInvalid, "file too large");
    }
    return fail_with(keys::kNetworkSettingsReadFailed, {{"error", error.text}});
  }
  ASSIGN_OR_RETURN(NetworkSettings settings, parse_network_settings(*bytes));
  // Done only when reading the file: ipv6 true with ipv6Chosen false or absent loads as off.
  // network_settings_from_json leaves the pair as given.
  if (!settings.tun.ipv6_chosen) settings.tun.ipv6 = false;
  // A port from 0 to 1023 fits the 16-bit field and decodes without error, so it is caught here.
  if (settings.proxy_port < kMinProxyPort) return fail(keys::kSettingsPortInvalid);
  RETURN_IF_ERROR(validate_tun_settings(settings.tun));
  return settings;
}

Result<std::optional<std::filesystem::path>> keep_unusable_network_settings(const std::filesystem::path& file) {
  std::error_code ec;
  // Looks at the name itself without following a link, while the read below does follow it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::optional<std::filesystem::path>();
  // The full read is the test, so well-formed JSON with port 80 or an unknown stack also counts as
  // unusable.
  if (read_network_settings(file)) return std::optional<std::filesystem::path>();
  return keep_file_whole(file);
}

std::string network_settings_kept_text(const std::filesystem::path& kept) {
  // The path is shown as it is, never read as a message key.
  return message_with_values(keys::kLogNetworkSettingsKept, {{"path", Json{{"literal", kept.string()}}}});
}

}  // namespace qm
