/*
 * Makes the connection record and turns it into what the rest of the program sees of it.
 * public_view_of copies the public fields into a ConnectionView. That view is published as each
 * holder lets go, and earlier where readers must see a change while the lock is still held; the
 * snapshot sent to the pages is built from it too, so both tell the same story. Except for the
 * functions that take a ConnectionRecordLock, the code here works on a record its caller has
 * already locked.
 */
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
bool traffic_held(const ConnectionRecord& record) {
  // A pending switch counts even with a core still in the slot; without a block by the service
  // neither condition matters.
  return record.traffic_blocked && (record.switch_pending || !record.process.has_value());
}

}  // namespace

// Every holder changes the record only under the lock, so a copy made as
// each lets go is never behind what a later holder will find.
ConnectionRecordLock::ConnectionRecordLock() {
  // Set before anyone can take the lock, so no holder goes unpublished; the flag lets readers see
  // that a holder failed.
  on_let_go([](const ConnectionRecord& record, bool poisoned) { publish_view(record, poisoned); });
}

std::shared_ptr<ConnectionRecordLock> make_connection_record(ConnectionDeps deps) {
  auto record = std::make_shared<ConnectionRecordLock>();
  // The temporary guard ends with this statement, which publishes the first view with `deps`
  // already in it.
  record->lock()->deps = std::move(deps);
  return record;
}

ConnectionView public_view_of(const ConnectionRecord& record, bool poisoned) {
  ConnectionView view;
  view.phase = record.state;
  view.mode = record.mode;
  view.proxy_port = record.network.proxy_port;
  view.tun_ipv6 = record.network.tun.ipv6;
  view.controller = record.controller;
  // With an empty slot the core fields keep the view's defaults; a hosted core has no local child,
  // so its core_pid stays unset.
  if (record.process) {
    view.core_running = true;
    view.core_hosted = hosted_session(record.process) != nullptr;
    if (platform::ChildProcess* child = record.process->local_child()) view.core_pid = child->pid();
  }
  view.switch_pending = record.switch_pending;
  // The record's flag can outlast the connection, so it is shown only while connected.
  view.node_unanswered = record.state == ConnectionState::kConnected && record.node_unanswered;
  view.proxy_backup_held = record.proxy_backup.has_value();
  view.proxy_backup_path = record.proxy_backup_path;
  view.tun_key_path = record.tun_key_path;
  view.poisoned = poisoned;
  view.internet_settings = record.deps.internet_settings;
  view.message = record.message;
  view.blocked = traffic_held(record);
  view.guarded = record.traffic_blocked && record.tun_guard_armed;
  view.connected_at = record.connected_at;
  view.core_absence = record.core_absence;
  view.restart = restart_progress(record.state, record.restart);
  view.failing = failing_progress(record.state, record.restart);
  if (view.failing) view.serving_since = record.restart.connected_since;
  view.selections = record.selections;
  view.carrier = record.carrier;
  view.groups = record.groups;
  view.groups_subscription = record.groups_subscription;
  view.stored_carrier = record.stored_carrier;
  view.profile = record.running_profile;
  // Revision and origin are read under one hold of the record's lock, so they describe the same
  // stored profile.
  if (record.profile_path) {
    view.stored_profile = RunningProfile{record.revisions->current(host::StateDocument::kProfile), record.profile_origin};
  }
  view.logs = record.logs;
  return view;
}

void publish_view(const ConnectionRecord& record, bool poisoned) { record.published->publish(public_view_of(record, poisoned)); }

ConnectInterrupt share_interrupt(ConnectionRecordLock& record) {
  LockedConnectionRecord locked = record.lock();
  if (locked.poisoned()) fatal("fresh core lock");
  // The copy shares the record's slot, so raising it later reaches a connect without this lock.
  return locked->interrupt;
}

LockedConnectionRecord lock_connection_record(ConnectionRecordLock& record) {
  LockedConnectionRecord locked = record.lock();
  if (locked.poisoned()) fatal("connection state lock");
  return locked;
}

void append_log(ConnectionRecord& record, std::string_view message) { append_log_line(*record.logs, message); }
void append_log(ConnectionRecord& record, const Message& message) { append_log_line(*record.logs, message.text()); }

ConnectionSnapshot take_connection_snapshot(const ConnectionRecord& record) {
  return snapshot_of(public_view_of(record), MonotonicClock::now());
}

OrderedJson connection_snapshot(const ConnectionRecord& record) { return serialize_connection_snapshot(take_connection_snapshot(record)); }

void emit_connection_state(host::EventHub& events, const ConnectionRecord& record) {
  // The caller still holds the lock, so the view is published before the event: a page that reacts
  // by reading it finds the state it was told of.
  publish_view(record);
  events.emit("connection://state", connection_snapshot(record));
}

void note_node_answer(ConnectionRecord& record, host::EventHub* events, const ControllerAccess& seen, bool answered) {
  // An empty controller differs from `seen` too, so a late answer after a stop changes nothing.
  if (record.state != ConnectionState::kConnected || record.controller != seen) return;
  // Only a change goes on: with answered false and the flag already true, both sides are true and
  // no event is sent.
  if (record.node_unanswered == !answered) return;
  record.node_unanswered = !answered;
  if (events) {
    emit_connection_state(*events, record);
  } else {
    publish_view(record);
  }
}

void mark_guard_blocking(ConnectionRecord& record) {
  if (!traffic_held(record)) return;
  // The old text is read into the new message before the assignment replaces it.
  record.message = Message(keys::kTunGuardBlocking, {{"error", Json(record.message.text())}});
}

}  // namespace qm
