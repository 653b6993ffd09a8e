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
  if (auto* session = dynamic_cast<TunSession*>(process.hosted())) return stop_tun_session(*session);
  return {};
}

Status take_and_stop_core(ConnectionRecord& core) {
  if (!core.process) return {};
  std::optional<CoreProcess> process = std::exchange(core.process, std::nullopt);
  if (Status stopped = stop_core(*process); !stopped) {
    core.process = std::move(process);
    return stopped;
  }
  return {};
}

Status stop_core_and_restore_proxy(ConnectionRecord& core) {
  core.controller.reset();
  Status stopped = take_and_stop_core(core);
  core.proxy_backup.reset();
  Status restored = restore_system_proxy(core);
  if (!stopped) return stopped;
  return restored;
}

Status stop_core_and_restore_proxy(ConnectionRecordLock& record) {
  std::optional<CoreProcess> process;
  {
    LockedConnectionRecord core = record.lock();
    core->controller.reset();
    process = std::exchange(core->process, std::nullopt);
  }
  Status stopped = process ? stop_core(*process) : Status{};
  LockedConnectionRecord core = record.lock();
  if (!stopped) core->process = std::move(process);
  core->proxy_backup.reset();
  Status restored = restore_system_proxy(*core);
  if (!stopped) return stopped;
  return restored;
}

Status stop_connection(ConnectionRecord& core, bool release_guard) {
  core.carried_session.reset();
  write_connection_intent(core.intent_path, false, *core.logs, core.deps.write_file);
  clear_restart_schedule(core.restart);
  core.controller.reset();
  core.auto_reconnect = false;
  Status released = release_guard ? release_tun_guard(core) : Status{};
  core.proxy_backup.reset();
  Status restored = restore_system_proxy(core);

  if (core.state == ConnectionState::kIdle && !core.process) {
    if (!released) return released;
    return restored;
  }
  (void)apply_event(core, ConnectionEvent::kStop);
  Status stopped = take_and_stop_core(core);
  if (restored && stopped) {
    if (core.state == ConnectionState::kDisconnecting) RETURN_IF_ERROR(apply_event(core, ConnectionEvent::kStopped));
    if (!released) {
      core.message = Message::of(released.error());
      append_log(core, core.message);
      return released;
    }
    core.interrupt.rearm();
    core.message = keys::kStatusDisconnected;
    append_log(core, keys::kLogDisconnectedManually);
    return {};
  }
  Message error = Message::of(!restored ? restored.error() : stopped.error());
  (void)apply_event(core, ConnectionEvent::kFail);
  core.message = error;
  append_log(core, error);
  return fail(error.error());
}

Result<OrderedJson> disconnect_blocking(ConnectionRecordLock& record) { return disconnect_blocking(nullptr, record); }

Result<OrderedJson> disconnect_blocking(host::EventHub* events, ConnectionRecordLock& record, SessionEnd end) {
  return disconnect_locked(events, lock_settled(record), end);
}

Result<OrderedJson> disconnect_locked(host::EventHub* events, LockedConnectionRecord guard, SessionEnd end) {
  if (guard.poisoned()) return fail(kPoisonedLockText);
  const bool up = guard->state == ConnectionState::kConnected || guard->state == ConnectionState::kReconnecting;
  const std::optional<MonotonicTime> up_since = up ? guard->connected_at : std::nullopt;
  Status stopped = stop_connection(*guard, true);
  if (stopped) guard->carried_session = carry_session(end, up_since, MonotonicClock::now());
  // Every page sees the stop, also those that did not ask for it.
  emit_state(events, *guard);
  RETURN_IF_ERROR(stopped);
  return connection_snapshot(*guard);
}

void block_after_failed_cleanup(ConnectionRecord& core, const std::string& error) {
  core.auto_reconnect = false;
  write_connection_intent(core.intent_path, false, *core.logs, core.deps.write_file);
  if (core.state == ConnectionState::kConnected) (void)apply_event(core, ConnectionEvent::kCoreExited);
  (void)apply_event(core, ConnectionEvent::kFail);
  core.message = mark_cleanup_blocked(core.restart, error);
  append_log(core, core.message);
  mark_guard_blocking(core);
}

}  // namespace qm
