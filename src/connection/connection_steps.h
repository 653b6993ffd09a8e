#pragma once

// The few steps the connect, stop, supervisor and mode switch share that are
// more than a call of a neighbour: the contract's move on the record, the
// progress payload, the state event without an application, the profile
// read with its size error, the check that system mode has a store to
// apply the system proxy to, and
// the egress check with the run's outside addresses. For
// everything else the lifecycle code calls the neighbour (profile checks,
// controller, system proxy, guard) directly.
//
// Every function runs on the caller's thread; those taking a ConnectionRecord expect its
// lock to be held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "connection/egress_check.h"
#include "connection/pending_proxy_backup.h"

namespace qm {

namespace host {
class EventHub;
}

// Applies the move when the contract allows it; a refusal is returned and
// leaves the state as it was.
Status apply_event(ConnectionRecord& record, ConnectionEvent event);

// The payload of "connection://progress": {"stage", "elapsedMs"}, in that
// order.
OrderedJson startup_progress_payload(std::string_view stage, std::uint64_t elapsed_ms);

// "connection://state" with the snapshot; no application, nothing sent.
void emit_state(host::EventHub* events, const ConnectionRecord& record);

// The stored profile as it is on disk, a regular file of at most
// kMaxProfileBytes. Errors: "native.configTooLarge" for a larger file; the
// system's text otherwise.
Result<std::string> read_profile_text(const std::filesystem::path& path);

// Whether `mode` can run with the record's desktop proxy store: only
// "system" needs one. Errors, before any core starts and with nothing
// written: "native.desktopNeedsManualProxy" when the desktop has no store
// the client can write; the store's own error when it cannot be opened for
// changes (a damaged file, a locked KDE entry).
Status check_system_proxy_store(const ConnectionRecord& record, ConnectionMode mode);

// Starts the check that traffic leaves through the new core, against the
// outside addresses the record's dependencies were given at start. Its wait
// answers nothing when confirmed, else why not; errors cancel the connect.
PendingEgressCheck start_egress_check(ConnectionRecord& record);

}  // namespace qm
