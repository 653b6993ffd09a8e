#pragma once

// The steps the connect, stop, supervisor and mode switch take from the
// neighbouring modules (state contract, profile checks, system proxy,
// controller, egress check, conflict scan), gathered behind one small set of
// functions. The lifecycle code calls only these, so each neighbour's
// interface is adapted in one place.
//
// Every function runs on the caller's thread; those taking a Core expect its
// lock to be held.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "connection/core.h"

namespace qm {

namespace host {
class App;
class EventHub;
}

using LifecycleEvent = ConnectionEvent;

// Applies the move when the contract allows it; a refusal is returned and
// leaves the state as it was.
Status apply_event(Core& core, LifecycleEvent event);

// The payload of "connection://progress": {"stage", "elapsedMs"}, in that
// order.
OrderedJson startup_progress_payload(std::string_view stage, std::uint64_t elapsed_ms);

// The front end's view of the record (the commands' answer).
OrderedJson snapshot_json(const Core& core);
// "connection://state" with the snapshot; no application, nothing sent.
void emit_state(host::EventHub* events, const Core& core);

// The stored profile as it is on disk, a regular file of at most
// kMaxProfileBytes. Errors: "native.configTooLarge" for a larger file; the
// system's text otherwise.
Result<std::string> read_profile_text(const std::filesystem::path& path);
// The profile text after the core-configuration checks.
Result<std::string> validate_profile(const NetworkSettings& network, std::string_view text);
// "native.proxyPortUnavailable" (or the check's own key) when the proxy
// port cannot be bound.
Status check_port_free(const NetworkSettings& network);

// The system proxy of "system" mode; the backup lands in the record.
Status apply_system_proxy_for(Core& core);
// Restores what an earlier apply left behind, from the backup file.
Status restore_system_proxy_for(Core& core);

// The guard's clean-up of a configuration the TUN service will run.
Status sanitize_for_service(Json& config);
// A fresh loopback controller endpoint and secret.
Result<ControllerAccess> reserve_controller();
// Writes the controller endpoint and secret into the configuration.
void write_controller_options(Json& config, const ControllerAccess& access);
// The rule cache file beside the profile.
Status write_rule_cache(Json& config, const std::filesystem::path& profile_dir);

// The check that traffic leaves through the new core: nothing when
// confirmed, else why not; errors cancel the connect.
Result<std::optional<std::string>> check_egress(Core& core);

}  // namespace qm
