#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/messages.h"
#include "base/message_keys.h"
#include "connection/connection.h"
#include "connection/connect_driver.h"
#include "connection/connection_steps.h"
#include "connection/core_process.h"
#include "connection/controller.h"
#include "connection/mode_switch.h"
#include "connection/route_carrier.h"
#include "connection/settled_lock.h"
#include "connection/supervisor.h"
#include "connection/system_proxy.h"
#include "connection/tun_session.h"
#include "host/app.h"
#include "platform/thread_name.h"

namespace qm {

namespace {

// The record's side of an unexpected end: the schedule decides, the record
// follows (state, auto-reconnect, intent, message, log).
void schedule_restart(ConnectionRecord& record, const std::string& error, MonotonicTime now) {
  record.controller.reset();
  RestartDecision decision = schedule_core_restart(record.restart, now, error);
  if (decision.exhausted) {
    (void)apply_event(record, ConnectionEvent::kFail);
    record.auto_reconnect = false;
    write_connection_intent(record.intent_path, false, *record.logs, record.deps.write_file);
    record.message = decision.message;
    mark_guard_blocking(record);
    append_log(record, decision.message);
    return;
  }
  if (record.state != ConnectionState::kReconnecting) {
    (void)apply_event(record, ConnectionEvent::kFail);
    (void)apply_event(record, ConnectionEvent::kRetry);
  }
  record.message = decision.message;
  append_log(record, decision.message);
}

// An exit query's answer (a local poll or an applied heartbeat) as the
// round's report.
CoreExitReport exit_report(const Result<std::optional<std::string>>& polled) {
  if (!polled) return {CoreExitKind::kQueryFailed, polled.error().text()};
  if (*polled) return {CoreExitKind::kEnded, **polled};
  return {};
}

CoreExitReport tun_exit_report(const TunPoll& polled) {
  switch (polled.kind) {
    case TunPollKind::kRunning: return {};
    case TunPollKind::kStopped: return {CoreExitKind::kEnded, polled.text};
    case TunPollKind::kFailed: return {CoreExitKind::kQueryFailed, polled.text};
  }
  return {};
}

SupervisorView view_of(const ConnectionRecord& record) {
  return SupervisorView{record.state,           record.process.has_value(),      record.auto_reconnect,
                        record.interrupt.raised(), record.restart.deadline, record.last_guard_poll};
}

struct HeartbeatProbe {
  std::shared_ptr<TunServiceClient> client;
  TunKey key;
  std::string session;
  Result<TunResponse> reply = fail("not asked");
};

struct GroupProbe {
  ControllerAccess access;
  MonotonicTime stamp;
  std::vector<std::string> first;  // kept first whatever their names (group_members)
};

// The groups' members as the controller answers them now, kept when they
// changed and the same core still runs without an operation on it. A failed
// read keeps what was known: the next round asks again.
void follow_groups(ConnectionRecordLock& record, host::EventHub* events, const GroupProbe& probe) {
  Result<std::map<std::string, std::string>> members =
      read_group_members(*auto_node_client(), probe.access, probe.first);
  LockedConnectionRecord locked = record.lock();
  ConnectionRecord& current = *locked;
  if (!members || current.operation.under_way() || current.state != ConnectionState::kConnected ||
      current.controller != probe.access || current.last_group_poll != probe.stamp || current.groups == *members) {
    return;
  }
  current.groups = std::move(*members);
  emit_state(events, current);
}

struct GuardProbe {
  std::shared_ptr<TunServiceClient> client;
  std::filesystem::path key_file;
  GuardFlags flags;
  MonotonicTime stamp;
};

}  // namespace

void handle_core_exit(ConnectionRecord& record, const std::string& text, bool failed) {
  if (failed) {
    if (Status stopped = stop_core_and_restore_proxy(record); !stopped) {
      block_after_failed_cleanup(record, stopped.error().text());
      return;
    }
  } else {
    record.process.reset();
    record.controller.reset();
  }
  CoreExitOutcome outcome = plan_core_exit(record.state, record.auto_reconnect);
  if (outcome == CoreExitOutcome::kExpected) return;
  append_log(record, message_with_values(keys::kLogCoreExited, {{"status", Json(text)}}));
  record.proxy_backup.reset();
  if (Status restored = restore_system_proxy(record); !restored) {
    block_after_failed_cleanup(record, restored.error().text());
    return;
  }
  if (record.state == ConnectionState::kConnected) (void)apply_event(record, ConnectionEvent::kCoreExited);
  if (outcome == CoreExitOutcome::kReconnect) {
    const MonotonicTime now = MonotonicClock::now();
    // Until a restart serves, the connection has no core: its age stands.
    note_core_lost(record.core_absence, now);
    record.message = keys::kCoreExitedReconnecting;
    schedule_restart(record, text, now);
    return;
  }
  (void)apply_event(record, ConnectionEvent::kFail);
  record.auto_reconnect = false;
  write_connection_intent(record.intent_path, false, *record.logs, record.deps.write_file);
  const char* key = outcome == CoreExitOutcome::kReconnectFailed ? keys::kReconnectFailed : keys::kCoreCrashed;
  record.message = Message(key, {{"status", Json(text)}});
  mark_guard_blocking(record);
}

void restart_connection(ConnectionRecordLock& record, host::EventHub* events) {
  OperationEnd operation(record);
  Status restarted = run_connect(record, events);
  if (restarted) restarted = finish_tun_switch(record);
  {
    LockedConnectionRecord locked = record.lock();
    ConnectionRecord& current = *locked;
    bool kept = restarted || (current.state == ConnectionState::kConnected && current.switch_pending);
    const MonotonicTime now = MonotonicClock::now();
    // A core serves again, also one whose switch could not be finished.
    if (kept) note_core_back(current.core_absence, now);
    if (restarted) {
      note_connected(current.restart, now);
      write_connection_intent(current.intent_path, true, *current.logs, current.deps.write_file);
    } else if (kept) {
      current.message = Message::of(restarted.error());
      mark_guard_blocking(current);
    }
    if (kept) {
      emit_state(events, current);
      operation.end(current);
      return;
    }
  }
  Status cleaned = stop_core_and_restore_proxy(record);
  LockedConnectionRecord locked = record.lock();
  ConnectionRecord& current = *locked;
  if (cleaned) {
    schedule_restart(current, restarted.error().text(), MonotonicClock::now());
  } else {
    block_after_failed_cleanup(current, cleaned.error().text());
  }
  emit_state(events, current);
  operation.end(current);
}

ConnectionSupervisor::ConnectionSupervisor(host::EventHub* events, std::shared_ptr<ConnectionRecordLock> record,
                                           SupervisorOptions options)
    : events_(events), record_(std::move(record)), options_(std::move(options)) {}

ConnectionSupervisor::~ConnectionSupervisor() { stop(); }

void ConnectionSupervisor::start() {
  thread_ = std::thread([this] {
    platform::name_this_thread("qm-supervisor");
    loop();
  });
}

void ConnectionSupervisor::stop() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionSupervisor::loop() {
  std::unique_lock lock(wake_mutex_);
  while (!wake_.wait_for(lock, options_.round, [this] { return stop_; })) {
    lock.unlock();
    run_round();
    lock.lock();
  }
}

void ConnectionSupervisor::run_round() {
  // A hosted core's exit query is a request to the service: asked before the
  // round takes the lock, applied only if the same session is still there.
  // A connect, restart or switch under way owns the core and the guard
  // flags: each part of a round that finds one leaves the record alone.
  std::optional<HeartbeatProbe> heartbeat;
  {
    LockedConnectionRecord locked = record_->lock();
    if (locked->operation.under_way()) return;
    TunSession* session = hosted_session(locked->process);
    if (session && session->begin_heartbeat(options_.now())) {
      heartbeat = HeartbeatProbe{session->client(), session->key(), session->id()};
    }
  }
  if (heartbeat) heartbeat->reply = request_heartbeat(*heartbeat->client, heartbeat->key, heartbeat->session);

  std::optional<GuardProbe> guard_probe;
  std::optional<GroupProbe> group_probe;
  bool restart = false;
  {
    LockedConnectionRecord locked = record_->lock();  // a poisoned record is taken over
    ConnectionRecord& record = *locked;
    if (record.operation.under_way()) return;
    MonotonicTime now = options_.now();
    CoreExitReport exit;
    if (TunSession* session = hosted_session(record.process)) {
      if (heartbeat && heartbeat->session == session->id()) {
        exit = tun_exit_report(session->apply_heartbeat(heartbeat->reply, now));
      }
    } else if (record.process) {
      exit = exit_report(poll_core_exit(*record.process));
    }
    SupervisorActions actions = supervisor_step(view_of(record), exit, now);
    if (actions.core_exit) {
      handle_core_exit(record, actions.core_exit->text, actions.core_exit->kind == CoreExitKind::kQueryFailed);
      emit_state(events_, record);
    }
    if (actions.note_connected) {
      // A run that lasted renews the budget: the core no longer keeps
      // failing, and every page hears so.
      bool was_failing = failing_progress(record.state, record.restart).has_value();
      note_connected(record.restart, now);
      if (was_failing && !failing_progress(record.state, record.restart)) emit_state(events_, record);
    }
    if (actions.poll_guard) {
      record.last_guard_poll = now;
      std::error_code ec;
      if (record.tun_key_path && std::filesystem::exists(*record.tun_key_path, ec)) {
        guard_probe =
            GuardProbe{record.deps.tun_service, *record.tun_key_path, {record.tun_guard_armed, record.traffic_blocked}, now};
      }
    }
    bool core_running = record.process.has_value() && !actions.core_exit;
    if (record.controller &&
        group_poll_due(record.state, core_running, record.follow_groups, record.last_group_poll, now)) {
      record.last_group_poll = now;
      group_probe = GroupProbe{*record.controller, now, groups_kept_first(record.carrier, record.selections)};
    }
    if (actions.restart) {
      record.restart.deadline.reset();
      record.operation.begin();
      restart = true;
    }
  }
  if (restart) restart_connection(*record_, events_);
  if (group_probe) follow_groups(*record_, events_, *group_probe);
  if (!guard_probe) return;

  Result<TunResponse> reply = tun_service_status_request(*guard_probe->client, guard_probe->key_file);
  LockedConnectionRecord locked = record_->lock();
  ConnectionRecord& record = *locked;
  // Someone else changed the guard while we asked, or an operation now owns
  // it: their word is newer.
  GuardFlags current{record.tun_guard_armed, record.traffic_blocked};
  if (record.operation.under_way() || current != guard_probe->flags || record.last_guard_poll != guard_probe->stamp) return;
  GuardPollResult polled = apply_guard_poll(current, reply);
  record.tun_guard_armed = polled.flags.armed;
  record.traffic_blocked = polled.flags.blocked;
  if (polled.log_line) append_log(record, *polled.log_line);
  // The service answers our key again: a failure that said only that it
  // could not be reached is over, on every page.
  if (reply && record.state == ConnectionState::kFailed && !record.process && !record.traffic_blocked &&
      names_tun_service_outage(record.message) && apply_event(record, ConnectionEvent::kStop)) {
    record.message = keys::kTunServiceReady;
    append_log(record, record.message);
    polled.changed = true;
  }
  if (polled.changed) emit_state(events_, record);
}

void spawn_connection_supervisor(host::App& app, std::shared_ptr<ConnectionRecordLock> record) {
  auto supervisor = std::make_shared<ConnectionSupervisor>(&app.events(), std::move(record));
  try {
    supervisor->start();
  } catch (const std::system_error& e) {
    spdlog::error("connection supervisor not started: {}", e.what());
    return;
  }
  app.manage(supervisor);
}

}  // namespace qm
