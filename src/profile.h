#pragma once

// The profile: the proxy core's configuration as the front end built it,
// stored as "config.json" in the application data directory.
//
// validate_core_config makes whatever the front end sent carry exactly one
// local proxy entry point that matches the user's NetworkSettings; every
// path that stores or starts a profile runs it with the Core's settings.
// check_proxy_port tests, just before a core starts and before new settings
// are saved, that the proxy port can be bound.
//
// The profile commands try the Core lock (save, mirror) or wait for it
// (clear); see each below.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "network_settings.h"

namespace qm {

namespace host {
struct Invoke;
}  // namespace host

inline constexpr std::size_t kMaxProfileBytes = 8 * 1024 * 1024;
// Decoding refuses containers nested this deep.
inline constexpr std::size_t kMaxProfileNesting = 128;
inline constexpr std::string_view kProfileFile = "config.json";

// The rewritten profile: "services" and "experimental" removed, `log` set to
// {level info, timestamp true}, "inbounds" replaced by the one mixed inbound
// {listen, listen_port, tag "mixed-in", type "mixed"}, then the forbidden
// option walk. Errors, first that applies: "settings.portInvalid", the TUN
// settings key, "native.configTooLarge" (input or output over 8 MiB),
// "native.configInvalid", "native.configNotObject",
// "native.configNoInbounds", "native.configNoMixedInbound", the guard's
// text. The input is never changed. Objects come back sorted by member name.
Result<Json> validate_core_config(std::string_view text, const NetworkSettings& settings);
// The same, as the compact text that is stored.
Result<std::string> validate_core_config_text(std::string_view text, const NetworkSettings& settings);

// Port at least 1024 ("settings.portInvalid"), the TUN values, then a test
// listener on the settings' listen address:
// {"key":"native.proxyPortUnavailable","values":{"port":N}} when it cannot
// be bound. A connection left in TIME_WAIT does not count as busy; a live
// listener does. The socket is closed before the answer.
Status check_proxy_port(const NetworkSettings& settings);
// Only the port: the bound and the test listener on 127.0.0.1.
Status check_proxy_port(std::uint16_t port);

// ---- Commands ----

// Ends the connection before the profile goes: the disconnect with the TUN
// guard released. Called with the Core lock held.
using StopConnection = std::function<Status(Core&)>;

enum class ProfileStore {
  kSave,    // only while IDLE or FAILED; sets "native.subscriptionSaved"
  kMirror,  // any state; the status message stays
};

// save_profile {config} / mirror_profile {config} (blocking): validate with
// the Core's settings, write "config.json" (0600) through the atomic
// writer, make it the Core's profile, log "log.profileSaved"; answer null.
// Never wait for the Core lock: "native.connectionBusy". A refused save
// answers "native.disconnectToSaveProfile". Any failure leaves file,
// profile path and message as they were.
Result<Json> save_profile(host::Invoke& call);
Result<Json> mirror_profile(host::Invoke& call);
Status store_profile(PoisonMutex<Core>& core, const std::filesystem::path& data_dir, std::string_view config,
                     ProfileStore kind);

// clear_profile (blocking): waits for the Core lock (a poisoned one answers
// kPoisonedLockText), disconnects, deletes the stored profile (one already
// gone is fine), forgets it, sets "native.signedOutProfileCleared" and logs
// "log.signedOut"; answers null. A failed disconnect or delete keeps the
// profile path.
Result<Json> clear_profile(host::Invoke& call);
Status clear_stored_profile(PoisonMutex<Core>& core, const StopConnection& stop);

}  // namespace qm
