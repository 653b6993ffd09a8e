#include "settings/profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/fd_limit.h"
#include "platform/unique_fd.h"
#include "config_policy/config_policy.h"
#include "config_policy/member_names.h"
#include "config_policy/outbound_dependencies.h"

namespace qm {


namespace {

Json mixed_inbound(const NetworkSettings& settings) {
  return Json{{"listen", listen_address(settings)},
              {"listen_port", settings.proxy_port},
              {"tag", "mixed-in"},
              {"type", "mixed"}};
}

bool is_mixed_inbound(const Json& inbound) {
  if (!inbound.is_object()) return false;
  auto type = inbound.find("type");
  return type != inbound.end() && type->is_string() && type->get_ref<const std::string&>() == "mixed";
}

Status check_settings(const NetworkSettings& settings) {
  if (settings.proxy_port < kMinProxyPort) return fail(keys::kSettingsPortInvalid);
  return validate_tun_settings(settings.tun);
}

struct CheckedProfile {
  Json document;
  std::string text;
};

Result<CheckedProfile> check_profile(std::string_view text, const NetworkSettings& settings) {
  RETURN_IF_ERROR(check_settings(settings));
  if (text.size() > kMaxProfileBytes) return fail(keys::kConfigTooLarge);
  // Which of two repeated members survives is ours to choose: the later one,
  // as most readers of this format do.
  Result<Json> parsed =
      parse_json_strict(text, JsonLimits{.max_depth = kMaxProfileNesting - 1, .allow_duplicate_members = true});
  if (!parsed) return fail(keys::kConfigInvalid, parsed.error().detail);
  Json& config = *parsed;
  if (!config.is_object()) return fail(keys::kConfigNotObject);
  // The connect flow adds its own controller options; whatever the profile
  // brought there must not reach the core, in whatever letter case the
  // core would read it.
  for (std::string_view owned : {"services", "experimental", "log"}) erase_member(config, owned);
  // Every later check compares the names the core reads.
  RETURN_IF_ERROR(fold_member_names(config));
  config["log"] = Json{{"level", "info"}, {"timestamp", true}};
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return fail(keys::kConfigNoInbounds);
  bool has_mixed = std::any_of(inbounds->begin(), inbounds->end(), is_mixed_inbound);
  if (!has_mixed) return fail(keys::kConfigNoMixedInbound);
  // Nothing of the submitted inbound survives: its address, port and extra
  // options could open the proxy wider than the user chose.
  *inbounds = Json::array({mixed_inbound(settings)});
  RETURN_IF_ERROR(reject_forbidden_options(config));
  // What the import's check refused for the core's start, a save refuses
  // too: otherwise the connect would fail with nothing but the core's exit.
  RETURN_IF_ERROR(check_outbound_dependencies(config));
  std::string out = dump_json(config);
  if (out.size() > kMaxProfileBytes) return fail(keys::kConfigTooLarge);
  return CheckedProfile{std::move(config), std::move(out)};
}

Status try_listen(std::string_view address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, std::string(address).c_str(), &where.sin_addr);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    int error = errno;
    // Out of descriptors says nothing about the port: the user is sent to
    // the cause, not to another port. (The detail is plain text: nothing on
    // this path may need a descriptor, the system's error texts included.)
    if (error == EMFILE || error == ENFILE) {
      return fail_with(keys::kOpenFileLimit, {{"limit", Json(platform::open_file_limit())}},
                       error == EMFILE ? "socket: this process is out of descriptors"
                                       : "socket: the system is out of file handles");
    }
    return fail_with(keys::kProxyPortUnavailable, {{"port", port}}, io_error_text(error));
  }
  // The core binds with SO_REUSEADDR too: a connection of an earlier core
  // lingering in TIME_WAIT must not read as busy; a live listener still does.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 && ::listen(fd.get(), 1) == 0;
  int error = errno;
  fd.reset();
  if (!ok) return fail_with(keys::kProxyPortUnavailable, {{"port", port}}, io_error_text(error));
  return {};
}

}  // namespace

Result<Json> validate_core_config(std::string_view text, const NetworkSettings& settings) {
  ASSIGN_OR_RETURN(CheckedProfile checked, check_profile(text, settings));
  return std::move(checked.document);
}

Result<std::string> validate_core_config_text(std::string_view text, const NetworkSettings& settings) {
  ASSIGN_OR_RETURN(CheckedProfile checked, check_profile(text, settings));
  return std::move(checked.text);
}

Status check_proxy_port(const NetworkSettings& settings) {
  RETURN_IF_ERROR(check_settings(settings));
  return try_listen(listen_address(settings), settings.proxy_port);
}

Status check_proxy_port(std::uint16_t port) {
  if (port < kMinProxyPort) return fail(keys::kSettingsPortInvalid);
  return try_listen("127.0.0.1", port);
}

}  // namespace qm
