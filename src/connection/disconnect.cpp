/*
 * Takes a connection down: stops the core, restores the system proxy, moves the state on and
 * reports the result. A disconnect waits for a settled record, runs stop_connection under that one
 * guard, then emits the state whether or not the stop worked. A failed core stop or proxy restore
 * does not keep the other from being tried, and a process that could not be stopped goes back into
 * the record, so a later attempt can still reach it.
 */
#include "base/messages.h"
#include "base/message_keys.h"
#include "connection/connection.h"
#include "connection/connection_steps.h"
#include "connection/core_process.h"
#include "connection/mode_switch.h"
#include "connection/settled_lock.h"
#include "connection/system_proxy.h"
#include "connection/tun_session.h"
#include "host/app.h"

namespace qm {

namespace {

Status stop_local_child(platform::ChildProcess& child) {
  Result<std::optional<platform::ExitStatus>> ended = child.try_wait();
  if (ended && *ended) return {};
  if (Status killed = child.kill(); !killed) {
    // The kill can fail because the child ended just after the first look. The second look tells
    // that apart from a child that still runs, and only the latter returns the kill's error.
    Result<std::optional<platform::ExitStatus>> again = child.try_wait();
    if (!again) return fail(again.error());
    if (!*again) return killed;
  }
  RETURN_IF_ERROR(child.wait());
  return {};
}

}  // namespace

Status stop_core(CoreProcess& process) {
  if (platform::ChildProcess* child = process.local_child()) return stop_local_child(*child);
  // The cast gives null for a missing hosted core as well as for one of another type; both count
  // as stopped.
  if (auto* session = dynamic_cast<TunSession*>(process.hosted())) return stop_tun_session(*session);
  return {};
}

Status take_and_stop_core(ConnectionRecord& record) {
  if (!record.process) return {};
  // A plain move would leave the slot engaged with a moved-from process; the exchange leaves it
  // empty.
  std::optional<CoreProcess> process = std::exchange(record.process, std::nullopt);
  if (Status stopped = stop_core(*process); !stopped) {
    record.process = std::move(process);
    return stopped;
  }
  return {};
}

// The proxy is restored even after a failed stop. If both fail, the stop's error is returned.
Status stop_core_and_restore_proxy(ConnectionRecord& record) {
  record.controller.reset();
  Status stopped = take_and_stop_core(record);
  record.proxy_backup.reset();
  Status restored = restore_system_proxy(record);
  if (!stopped) return stopped;
  return restored;
}

// Stops the core between two short locks, so other threads can use the record meanwhile; they then
// see neither controller nor process.
Status stop_core_and_restore_proxy(ConnectionRecordLock& record) {
  std::optional<CoreProcess> process;
  {
    LockedConnectionRecord locked = record.lock();
    locked->controller.reset();
    process = std::exchange(locked->process, std::nullopt);
  }
  Status stopped = process ? stop_core(*process) : Status{};
  LockedConnectionRecord locked = record.lock();
  if (!stopped) locked->process = std::move(process);
  locked->proxy_backup.reset();
  Status restored = restore_system_proxy(*locked);
  if (!stopped) return stopped;
  return restored;
}

Status stop_connection(ConnectionRecord& record, bool release_guard) {
  record.carried_session.reset();
  // The intent, the restart schedule and auto_reconnect are cleared before anything that can fail,
  // so a failed stop leaves no reconnect planned.
  write_connection_intent(record.intent_path, false, *record.logs, record.deps.write_file);
  clear_restart_schedule(record.restart);
  record.controller.reset();
  record.auto_reconnect = false;
  Status released = release_guard ? release_tun_guard(record) : Status{};
  record.proxy_backup.reset();
  Status restored = restore_system_proxy(record);

  // With nothing running, the state and message stay as they are; only the results of the guard
  // release and the proxy restore count.
  if (record.state == ConnectionState::kIdle && !record.process) {
    if (!released) return released;
    return restored;
  }
  (void)apply_event(record, ConnectionEvent::kStop);
  Status stopped = take_and_stop_core(record);
  if (restored && stopped) {
    // The result of kStop was dropped, so the state may be another one here; kStopped is applied
    // only where it fits.
    if (record.state == ConnectionState::kDisconnecting) RETURN_IF_ERROR(apply_event(record, ConnectionEvent::kStopped));
    if (!released) {
      record.message = Message::of(released.error());
      append_log(record, record.message);
      return released;
    }
    record.interrupt.rearm();
    record.message = keys::kStatusDisconnected;
    append_log(record, keys::kLogDisconnectedManually);
    return {};
  }
  // If both failed, the proxy's error is the one shown.
  Message error = Message::of(!restored ? restored.error() : stopped.error());
  (void)apply_event(record, ConnectionEvent::kFail);
  record.message = error;
  append_log(record, error);
  return fail(error.error());
}

Result<OrderedJson> disconnect_blocking(ConnectionRecordLock& record) { return disconnect_blocking(nullptr, record); }

Result<OrderedJson> disconnect_blocking(host::EventHub* events, ConnectionRecordLock& record, SessionEnd end) {
  return disconnect_locked(events, lock_settled(record), end);
}

Result<OrderedJson> disconnect_locked(host::EventHub* events, LockedConnectionRecord guard, SessionEnd end) {
  if (guard.poisoned()) return fail(kPoisonedLockText);
  const bool up = guard->state == ConnectionState::kConnected || guard->state == ConnectionState::kReconnecting;
  // Read before the stop, which changes the state. A connect still under way, for example, gives
  // no start time.
  const std::optional<MonotonicTime> up_since = up ? guard->connected_at : std::nullopt;
  Status stopped = stop_connection(*guard, true);
  // Must follow stop_connection, whose first step clears carried_session.
  if (stopped) guard->carried_session = carry_session(end, up_since, MonotonicClock::now());
  // Every page sees the stop, also those that did not ask for it.
  emit_state(events, *guard);
  RETURN_IF_ERROR(stopped);
  return connection_snapshot(*guard);
}

void block_after_failed_cleanup(ConnectionRecord& record, const std::string& error) {
  record.auto_reconnect = false;
  write_connection_intent(record.intent_path, false, *record.logs, record.deps.write_file);
  // A connected record takes kCoreExited before kFail. Both results are dropped, so the message
  // and the guard mark below are set from whatever state the record was in.
  if (record.state == ConnectionState::kConnected) (void)apply_event(record, ConnectionEvent::kCoreExited);
  (void)apply_event(record, ConnectionEvent::kFail);
  record.message = mark_cleanup_blocked(record.restart, error);
  append_log(record, record.message);
  mark_guard_blocking(record);
}

}  // namespace qm
