#include "connection/connection_record.h"

#include <algorithm>
#include <chrono>

#include "base/fatal.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/tun_session.h"
#include "host/events.h"

namespace qm {

namespace {

// Traffic held back while no core of ours serves: the service blocks, and
// either a switch is under way or the slot is empty.
bool traffic_held(const ConnectionRecord& core) {
  return core.traffic_blocked && (core.switch_pending || !core.process.has_value());
}

}  // namespace

// Every holder changes the record only under the lock, so a copy made as
// each lets go is never behind what a later holder will find.
ConnectionRecordLock::ConnectionRecordLock() {
  on_let_go([](const ConnectionRecord& record, bool poisoned) { publish_view(record, poisoned); });
}

std::shared_ptr<ConnectionRecordLock> make_connection_record(ConnectionDeps deps) {
  auto core = std::make_shared<ConnectionRecordLock>();
  core->lock()->deps = std::move(deps);
  return core;
}

ConnectionView public_view_of(const ConnectionRecord& core, bool poisoned) {
  ConnectionView view;
  view.phase = core.state;
  view.mode = core.mode;
  view.proxy_port = core.network.proxy_port;
  view.tun_ipv6 = core.network.tun.ipv6;
  view.controller = core.controller;
  if (core.process) {
    view.core_running = true;
    view.core_hosted = hosted_session(core.process) != nullptr;
    if (platform::ChildProcess* child = core.process->local_child()) view.core_pid = child->pid();
  }
  view.switch_pending = core.switch_pending;
  view.proxy_backup_held = core.proxy_backup.has_value();
  view.proxy_backup_path = core.proxy_backup_path;
  view.tun_key_path = core.tun_key_path;
  view.poisoned = poisoned;
  view.internet_settings = core.deps.internet_settings;
  view.message = core.message;
  view.blocked = traffic_held(core);
  view.guarded = core.traffic_blocked && core.tun_guard_armed;
  view.connected_at = core.connected_at;
  view.selections = core.selections;
  view.profile = core.running_profile;
  if (core.profile_path) {
    view.stored_profile = RunningProfile{core.revisions->current(host::StateDocument::kProfile), core.profile_origin};
  }
  view.logs = core.logs;
  return view;
}

void publish_view(const ConnectionRecord& core, bool poisoned) { core.published->publish(public_view_of(core, poisoned)); }

ConnectInterrupt share_interrupt(ConnectionRecordLock& core) {
  LockedConnectionRecord locked = core.lock();
  if (locked.poisoned()) fatal("fresh core lock");
  return locked->interrupt;
}

LockedConnectionRecord lock_connection_record(ConnectionRecordLock& core) {
  LockedConnectionRecord locked = core.lock();
  if (locked.poisoned()) fatal("connection state lock");
  return locked;
}

void append_log(ConnectionRecord& core, std::string_view message) { append_log_line(*core.logs, message); }
void append_log(ConnectionRecord& core, const Message& message) { append_log_line(*core.logs, message.text()); }

ConnectionSnapshot take_connection_snapshot(const ConnectionRecord& core) {
  return snapshot_of(public_view_of(core), MonotonicClock::now());
}

OrderedJson connection_snapshot(const ConnectionRecord& core) { return serialize_connection_snapshot(take_connection_snapshot(core)); }

void emit_connection_state(host::EventHub& events, const ConnectionRecord& core) {
  publish_view(core);
  events.emit("connection://state", connection_snapshot(core));
}

void mark_guard_blocking(ConnectionRecord& core) {
  if (!traffic_held(core)) return;
  core.message = Message(keys::kTunGuardBlocking, {{"error", Json(core.message.text())}});
}

}  // namespace qm
