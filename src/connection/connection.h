#pragma once

// The connection lifecycle on the connection record: connect (with progress events
// and the undo of a failed start), disconnect and the core stops, the
// reaction to a core that ended, and the supervisor's restart.
//
// Every function taking a `ConnectionRecord&` expects the caller to hold the record's lock;
// a connect holds it for its whole length. It never sleeps under it: its
// waits block on the record's wake signal (wake_signal.h), which the
// disconnect's raise of the interrupt (without the lock), the core's
// output and exit, and the egress answer notify. `events` may be null
// (nothing is sent then).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_record.h"

namespace qm {

namespace host {
class App;
class EventHub;
struct Invoke;
}  // namespace host

// connect: the command body after the mode check, with the record's lock taken
// (a poisoned one answers kPoisonedLockText). Answers the snapshot, or the
// record's message after a failed start; either way the record is also sent
// as "connection://state", so that every page sees the change. `profile`,
// when given, is the stored profile's revision the page saved or saw: a
// page that is behind is refused ("native.stateChanged") before anything
// starts, as is a profile built on subscriptions changed since.
Result<OrderedJson> connect_blocking(host::EventHub* events, LockedConnectionRecord guard, ConnectionMode mode,
                                     std::optional<std::uint64_t> profile = std::nullopt);
Status start_connection(ConnectionRecord& core, host::EventHub* events);
Status connect_flow(ConnectionRecord& core, host::EventHub* events);

// disconnect: the body after the interrupt was raised, with the record's lock
// taken (a poisoned one answers kPoisonedLockText). With `events`, the
// record after the stop is sent as "connection://state" to every page.
// SessionEnd::kCarry (the disconnect of a switch to or from manual mode)
// leaves the session of a connection that was up to the next connect
// (carried_session.h); a failed stop carries nothing.
Result<OrderedJson> disconnect_blocking(LockedConnectionRecord guard);
Result<OrderedJson> disconnect_blocking(host::EventHub* events, LockedConnectionRecord guard,
                                        SessionEnd end = SessionEnd::kEnd);
// Ends the connection and any session carried for the next connect.
Status stop_connection(ConnectionRecord& core, bool release_guard);
Status stop_core(CoreProcess& process);
Status stop_core_and_restore_proxy(ConnectionRecord& core);
// Takes the core out of the record and stops it; one that will not stop
// goes back, so the next stop and the supervisor still see it.
Status take_and_stop_core(ConnectionRecord& core);

// Stopping the core or restoring the system proxy failed: no more restarts,
// intent false, CONNECTED through RECONNECTING to FAILED, the
// "recovery.cleanupBlocked" message (logged), then the guard wording.
void block_after_failed_cleanup(ConnectionRecord& core, const std::string& error);

// A core that ended by itself (`failed` false, `text` its status) or whose
// exit query failed (`failed` true, `text` the error).
void handle_core_exit(ConnectionRecord& core, const std::string& text, bool failed);

// The supervisor's due restart: connect_flow, the switch finish, and the
// bookkeeping of either outcome. Emits the state.
void restart_connection(ConnectionRecord& core, host::EventHub* events);


}  // namespace qm
