#pragma once

// The connection lifecycle on the connection record: connect (with progress
// events and the undo of a failed start), disconnect and the core stops,
// the reaction to a core that ended, and the supervisor's restart.
//
// A connect, a restart and a mode switch are the record's operation
// (record_operation.h): each takes the record's lock only for its short
// changes, and its waits block on the record's wake signal (wake_signal.h)
// without the lock, which the disconnect's raise of the interrupt, the
// core's output and exit, and the egress answer notify. Every function
// taking a `ConnectionRecord&` expects the caller to hold the record's lock;
// those taking the `ConnectionRecordLock&` take it themselves. `events` may
// be null (nothing is sent then).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_record.h"

namespace qm {

namespace host {
class App;
class EventHub;
struct Invoke;
class Runtime;
}  // namespace host

// connect: the command body after the mode check. Waits for the record's
// lock once no other operation is under way (a poisoned one answers
// kPoisonedLockText), then connects (connect_driver.h) with the lock taken
// only for each step's change. Answers the snapshot, or the record's
// message after a failed start; either way the record is also sent as
// "connection://state", so that every page sees the change. `profile`, when
// given, is the stored profile's revision the page saved or saw: a page that
// is behind is refused ("native.stateChanged") before anything starts, as
// is a profile built on subscriptions changed since. The blocking form runs
// on the calling thread; the other holds no thread while it waits and runs
// each step on `runtime`'s blocking pool.
Result<OrderedJson> connect_blocking(host::EventHub* events, ConnectionRecordLock& record, ConnectionMode mode,
                                     std::optional<std::uint64_t> profile = std::nullopt);
boost::asio::awaitable<Result<OrderedJson>> connect_async(host::EventHub* events, ConnectionRecordLock& record,
                                                          host::Runtime& runtime, ConnectionMode mode,
                                                          std::optional<std::uint64_t> profile);

// disconnect: the body after the interrupt was raised, once no operation is
// under way (the interrupt ends a connect's wait at once), with the
// record's lock taken (a poisoned one answers kPoisonedLockText). With
// `events`, the record after the stop is sent as "connection://state" to
// every page. disconnect_locked is the body, with that lock taken.
// SessionEnd::kCarry (the disconnect of a switch to or from manual mode)
// leaves the session of a connection that was up to the next connect
// (carried_session.h); a failed stop carries nothing.
Result<OrderedJson> disconnect_blocking(ConnectionRecordLock& record);
Result<OrderedJson> disconnect_blocking(host::EventHub* events, ConnectionRecordLock& record,
                                        SessionEnd end = SessionEnd::kEnd);
Result<OrderedJson> disconnect_locked(host::EventHub* events, LockedConnectionRecord guard,
                                      SessionEnd end = SessionEnd::kEnd);
// Ends the connection and any session carried for the next connect.
Status stop_connection(ConnectionRecord& record, bool release_guard);
Status stop_core(CoreProcess& process);
Status stop_core_and_restore_proxy(ConnectionRecord& record);
// The same for the driver of an operation: the core stops while the
// record's lock is let go, then the system proxy is restored under it.
Status stop_core_and_restore_proxy(ConnectionRecordLock& record);
// Takes the core out of the record and stops it; one that will not stop
// goes back, so the next stop and the supervisor still see it.
Status take_and_stop_core(ConnectionRecord& record);

// Stopping the core or restoring the system proxy failed: no more restarts,
// intent false, CONNECTED through RECONNECTING to FAILED, the
// "recovery.cleanupBlocked" message (logged), then the guard wording.
void block_after_failed_cleanup(ConnectionRecord& record, const std::string& error);

// A core that ended by itself (`failed` false, `text` its status) or whose
// exit query failed (`failed` true, `text` the error).
void handle_core_exit(ConnectionRecord& record, const std::string& text, bool failed);

// The supervisor's due restart: the connect, the switch finish, and the
// bookkeeping of either outcome; emits the state and ends the operation.
// REQUIRES: the restart's operation begun, the record's lock not held.
void restart_connection(ConnectionRecordLock& record, host::EventHub* events);


}  // namespace qm
