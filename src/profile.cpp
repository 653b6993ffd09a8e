/*
 * Turns profile text from the front end into a stored configuration whose only inbound is built
 * here from the user's network settings. Validation and saving meet in check_profile, which
 * parses, strips, rewrites and serialises in one pass; the commands fetch their arguments and the
 * shared Core, then hand over to store_profile or clear_stored_profile. Those two work under the
 * Core's lock and change its profile path only after the disk work has succeeded. The port check
 * stands apart and opens a short-lived listener.
 */
#include "profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "app_context.h"
#include "atomic_file.h"
#include "connection.h"
#include "core.h"
#include "guard.h"
#include "host/args.h"
#include "messages.h"
#include "platform/paths.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

Json mixed_inbound(const NetworkSettings& settings) {
  return Json{{"listen", listen_address(settings)},
              {"listen_port", settings.proxy_port},
              {"tag", "mixed-in"},
              {"type", "mixed"}};
}

// The kind tests come before find and get_ref, so an inbound that is not an object, or whose type
// is missing or not a string, counts as not mixed instead of raising an error.
bool is_mixed_inbound(const Json& inbound) {
  if (!inbound.is_object()) return false;
  auto type = inbound.find("type");
  return type != inbound.end() && type->is_string() && type->get_ref<const std::string&>() == "mixed";
}

// The upper end of the port range needs no test: the field is 16 bits wide, so 65535 is the most
// it can hold.
Status check_settings(const NetworkSettings& settings) {
  if (settings.proxy_port < kMinProxyPort) return fail("settings.portInvalid");
  return validate_tun_settings(settings.tun);
}

struct CheckedProfile {
  Json document;
  std::string text;
};

Result<CheckedProfile> check_profile(std::string_view text, const NetworkSettings& settings) {
  RETURN_IF_ERROR(check_settings(settings));
  // Measured before parsing, so an oversized text is refused without building a document from it.
  if (text.size() > kMaxProfileBytes) return fail("native.configTooLarge");
  // Which of two repeated members survives is ours to choose: the later one,
  // as most readers of this format do.
  Result<Json> parsed =
      parse_json_strict(text, JsonLimits{.max_depth = kMaxProfileNesting - 1, .allow_duplicate_members = true});
  if (!parsed) return fail("native.configInvalid", parsed.error().detail);
  Json& config = *parsed;
  if (!config.is_object()) return fail("native.configNotObject");
  // The connect flow adds its own controller options; whatever the profile
  // brought there must not reach the core.
  config.erase("services");
  config.erase("experimental");
  config["log"] = Json{{"level", "info"}, {"timestamp", true}};
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return fail("native.configNoInbounds");
  // A mixed inbound must be present even though its contents are dropped below: a profile with
  // only a tun inbound is refused, not quietly given a proxy entry.
  bool has_mixed = std::any_of(inbounds->begin(), inbounds->end(), is_mixed_inbound);
  if (!has_mixed) return fail("native.configNoMixedInbound");
  // Nothing of the submitted inbound survives: its address, port and extra
  // options could open the proxy wider than the user chose.
  *inbounds = Json::array({mixed_inbound(settings)});
  // Runs on the rewritten document, so it judges what will be stored and does not see the removed
  // sections or the submitted inbounds.
  RETURN_IF_ERROR(reject_forbidden_options(config));
  std::string out = dump_json(config);
  // Checked again because the output is a new text: the added log and inbound members can make it
  // longer than the input.
  if (out.size() > kMaxProfileBytes) return fail("native.configTooLarge");
  return CheckedProfile{std::move(config), std::move(out)};
}

Status try_listen(std::string_view address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, std::string(address).c_str(), &where.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(message_with_values("native.proxyPortUnavailable", {{"port", port}}), io_error_text(errno));
  // The core binds with SO_REUSEADDR too: a connection of an earlier core
  // lingering in TIME_WAIT must not read as busy; a live listener still does.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // listen is tried only if bind succeeded, so on failure errno belongs to the call that failed.
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 1) == 0;
  // Saved before close, which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (!ok) return fail(message_with_values("native.proxyPortUnavailable", {{"port", port}}), io_error_text(error));
  return {};
}

// Signing out ends the connection the way a disconnect does, TUN guard
// released included: no traffic stays blocked for a profile that is gone.
Status cleared_connection_stop(Core& core) { return stop_connection(core, true); }

fs::path data_directory() { return platform::resolve_app_dirs(kAppIdentifier).data; }

Result<Json> store_profile_command(host::Invoke& call, ProfileStore kind) {
  ASSIGN_OR_RETURN(std::string config, host::arg<std::string>(call, "config"));
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  RETURN_IF_ERROR(store_profile(*core, data_directory(), config, kind));
  return Json(nullptr);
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
  if (port < kMinProxyPort) return fail("settings.portInvalid");
  return try_listen("127.0.0.1", port);
}

Status store_profile(PoisonMutex<Core>& core, const fs::path& data_dir, std::string_view config, ProfileStore kind) {
  RETURN_IF_ERROR(create_private_directories(data_dir));
  fs::path file = data_dir / kProfileFile;
  // Once taken, the lock is held to the end of the function, so the settings used for validation,
  // the written file and the record's path all belong to the same state.
  auto [state, locked] = core.try_lock();
  if (!locked) return fail("native.connectionBusy");
  Core& record = **locked;
  if (kind == ProfileStore::kSave && record.state != ConnectionState::kIdle &&
      record.state != ConnectionState::kFailed) {
    return fail("native.disconnectToSaveProfile");
  }
  ASSIGN_OR_RETURN(std::string text, validate_core_config_text(config, record.network));
  RETURN_IF_ERROR(atomic_write_file(file, text));
  record.profile_path = file;
  if (kind == ProfileStore::kSave) record.message = "native.subscriptionSaved";
  append_log(record, "log.profileSaved");
  return {};
}

Status clear_stored_profile(PoisonMutex<Core>& core, const StopConnection& stop) {
  CoreGuard locked = core.lock();
  if (locked.poisoned()) return fail(kPoisonedLockText);
  Core& record = *locked;
  // Stopping comes first: if it fails, the file and its path are still there and the call can be
  // repeated.
  RETURN_IF_ERROR(stop(record));
  if (record.profile_path) {
    std::error_code ec;
    fs::file_status status = fs::status(*record.profile_path, ec);
    if (!ec && fs::exists(status)) {
      fs::remove(*record.profile_path, ec);
      // Returning before the reset below keeps the path, so a later call can try the delete again.
      if (ec) return fail(io_error_text(ec));
    }
    record.profile_path.reset();
  }
  record.message = "native.signedOutProfileCleared";
  append_log(record, "log.signedOut");
  return {};
}

Result<Json> save_profile(host::Invoke& call) { return store_profile_command(call, ProfileStore::kSave); }

Result<Json> mirror_profile(host::Invoke& call) { return store_profile_command(call, ProfileStore::kMirror); }

Result<Json> clear_profile(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  // The stop step is passed in, so clear_stored_profile itself does not fix how a connection ends.
  RETURN_IF_ERROR(clear_stored_profile(*core, cleared_connection_stop));
  return Json(nullptr);
}

}  // namespace qm
