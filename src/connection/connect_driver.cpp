#include "connection/connect_driver.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connect_step.h"
#include "connection/connection.h"
#include "connection/connection_steps.h"
#include "connection/controller.h"
#include "connection/core_process.h"
#include "connection/egress_check.h"
#include "connection/node_selection.h"
#include "connection/own_core_record.h"
#include "connection/pending_proxy_backup.h"
#include "connection/proxy_conflict.h"
#include "connection/route_carrier.h"
#include "connection/system_proxy.h"
#include "connection/tun_config.h"
#include "connection/tun_session.h"
#include "host/events.h"
#include "host/runtime.h"
#include "platform/atomic_file.h"
#include "platform/thread_name.h"
#include "settings/profile.h"

namespace qm {

// Named as well: a unity build puts other sources' helpers beside these.
namespace connect_actions {
namespace {

using Clock = std::chrono::steady_clock;

// What one connect carries from action to action. What it started (the
// scan, the backup, the egress check, the TUN service's lock) ends with it.
struct ConnectRun {
  ConnectRun(ConnectionRecordLock& lock, host::EventHub* hub) : record(lock), events(hub) {}

  ConnectionRecordLock& record;
  host::EventHub* events;
  Clock::time_point started = Clock::now();

  // Read from the record once, at the start: nobody else changes them while
  // the operation is under way, and the dependencies never change.
  ConnectionMode mode = ConnectionMode::kSystem;
  NetworkSettings network;
  std::optional<std::filesystem::path> own_core_record_path;
  std::optional<std::filesystem::path> tun_key_path;
  const ConnectionDeps* deps = nullptr;
  std::shared_ptr<LogBuffer> logs;
  std::shared_ptr<WakeSignal> wake;
  std::stop_token interrupt;
  // The record's core slot, which the waits poll without the lock.
  std::optional<CoreProcess>* core = nullptr;

  Error error = Error(keys::kCommandFailed, "the connect's steps came out of order");
  std::optional<TunOperationLock> tun_lock;
  std::optional<PendingConflictScan> conflict;
  std::filesystem::path profile_path;
  std::uint64_t revision = 0;
  std::optional<ValidatedProfile> profile;
  Json config;
  std::optional<PendingProxyBackup> backup;
  std::filesystem::path exe;
  std::optional<PendingEgressCheck> egress;
};

ConnectEvent failed(ConnectRun& run, Error error) {
  run.error = std::move(error);
  return ConnectEvent::kFailed;
}

ConnectEvent missing(ConnectRun& run, Error error) {
  run.error = std::move(error);
  return ConnectEvent::kMissingSetUp;
}

void report_progress(ConnectionRecord& record, const ConnectRun& run, std::string_view stage) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started).count();
  std::uint64_t ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  append_log(record, Message(keys::kLogStartupProgress, {{"stage", Json(stage)}, {"milliseconds", Json(ms)}}));
  if (run.events && record.state != ConnectionState::kConnected) {
    run.events->emit("connection://progress", startup_progress_payload(stage, ms));
  }
}

ConnectState begin_run(ConnectRun& run) {
  LockedConnectionRecord locked = run.record.lock();
  run.mode = locked->mode;
  run.network = locked->network;
  run.own_core_record_path = locked->own_core_record_path;
  run.tun_key_path = locked->tun_key_path;
  run.deps = &locked->deps;
  run.logs = locked->logs;
  run.wake = locked->wake;
  run.interrupt = locked->interrupt.token();
  run.core = &locked->process;
  return connect_start(locked->mode, locked->switch_pending);
}

ConnectEvent check_store(ConnectRun& run) {
  LockedConnectionRecord locked = run.record.lock();
  report_progress(*locked, run, keys::kStartupPreparing);
  if (Status store = check_system_proxy_store(*locked, run.mode); !store) return failed(run, store.error());
  return ConnectEvent::kDone;
}

// The scan runs while the profile is read (and, when it changed behind the
// client's back, validated). Its checks own their inputs and are not waited
// for when a step before the answer fails; the task group joins them.
ConnectEvent read_profile(ConnectRun& run) {
  Result<TunOperationLock> tun_lock = lock_tun_service();
  if (!tun_lock) return failed(run, tun_lock.error());
  run.tun_lock.emplace(std::move(*tun_lock));
  std::optional<ValidatedProfile> kept;
  ProfileOrigin origin;
  {
    LockedConnectionRecord locked = run.record.lock();
    if (!locked->profile_path) return failed(run, fail(keys::kImportSubscriptionFirst).error());
    run.profile_path = *locked->profile_path;
    ConflictScan scan;
    scan.settings = locked->deps.internet_settings;
    run.conflict.emplace(start_proxy_conflict_scan(run.network.proxy_port, scan, *locked->deps.tasks));
    run.revision = locked->revisions->current(host::StateDocument::kProfile);
    kept = locked->validated_profile;
    origin = locked->profile_origin;
  }
  Result<ValidatedProfile> profile = profile_to_start(run.profile_path, run.network, run.revision, kept);
  if (!profile) return failed(run, profile.error());
  run.profile = std::move(*profile);
  // Every page names what runs from this, not from its own choice.
  LockedConnectionRecord locked = run.record.lock();
  locked->running_profile = RunningProfile{run.revision, origin};
  return ConnectEvent::kDone;
}

ConnectEvent check_conflict(ConnectRun& run) {
  if (std::optional<std::string> found = run.conflict->result()) {
    return failed(run, Error(keys::kOtherProxyInUse, {}, {{"detail", Json(*found)}}));
  }
  return ConnectEvent::kDone;
}

// The flushes the configuration's write skipped, as a task of the record:
// nothing waits for them. Until they are done a power loss brings back the
// profile as it was before this connect, which serves as well (on file
// systems that order a rename after the data it names, ext4's and btrfs's
// defaults; elsewhere it may come back empty and is imported again).
void flush_configuration_later(TaskGroup& tasks, const std::filesystem::path& path) {
  auto flush = [path] {
    if (Status flushed = flush_replaced_file(path); !flushed) {
      spdlog::warn("flushing the core's configuration failed: {}", flushed.error().describe());
    }
  };
  if (!tasks.start([flush](std::stop_token) {
        platform::name_this_thread("qm-flush");
        flush();
      })) {
    flush();
  }
}

Status build_configuration(ConnectRun& run, ControllerAccess& access) {
  ASSIGN_OR_RETURN(run.config, parse_json_strict(*run.profile->text));
  Json& config = run.config;
  RETURN_IF_ERROR(build_tun_config(config, run.mode == ConnectionMode::kTun, run.network.tun));
  config["log"] = Json{{"level", "info"}, {"timestamp", false}};
  ASSIGN_OR_RETURN(access, reserve_controller_endpoint());
  set_controller_options(access, config);
  if (run.mode != ConnectionMode::kTun) {
    std::filesystem::path dir = run.profile_path.parent_path();
    if (dir.empty()) return fail(keys::kCachePathInvalid);
    RETURN_IF_ERROR(enable_rule_cache(config, dir));
  }
  // The core reads this file the moment it is renamed into place and needs
  // no flush for that; a start after a power loss reads it again as the
  // stored profile, so it is flushed beside the core's start
  // (flush_configuration_later) instead of before it.
  return run.deps->write_file(run.profile_path, dump_json(config), WriteFlush::kReplaceOnly);
}

ConnectEvent write_config(ConnectRun& run) {
  ControllerAccess access;
  if (Status built = build_configuration(run, access); !built) return failed(run, built.error());
  LockedConnectionRecord locked = run.record.lock();
  // The file now holds the core's configuration, built from the validated
  // text, which the next start builds from again.
  locked->validated_profile = written_profile(run.profile->text, run.network, run.revision, run.profile_path);
  locked->controller = access;
  flush_configuration_later(*locked->deps.tasks, run.profile_path);
  // The backup is flushed while the core starts; it is waited for before the
  // system proxy changes, and removed again when the connect ends before.
  if (run.mode == ConnectionMode::kSystem && locked->proxy_backup_path) run.backup.emplace(start_proxy_backup(*locked));
  return ConnectEvent::kDone;
}

ConnectEvent locate_core(ConnectRun& run) {
  Result<std::filesystem::path> located =
      run.deps->core_executable ? Result<std::filesystem::path>(*run.deps->core_executable) : locate_sidecar(kCoreSidecarName);
  if (!located) return failed(run, located.error());
  run.exe = *located;
  return ConnectEvent::kDone;
}

// Only a leftover core of ours is ended; a stranger keeps the port and the
// port check answers for it. A port that can be bound has no listener to
// end, so the search through every process's sockets (the slowest step
// before the start) only runs when the first check fails.
ConnectEvent free_port(ConnectRun& run) {
  Status port = check_proxy_port(run.network);
  if (!port && run.deps->reclaim_port && run.own_core_record_path) {
    std::vector<int> ended = run.deps->reclaim_port(run.network.proxy_port, listen_address(run.network), run.exe,
                                                    *run.own_core_record_path);
    if (!ended.empty()) {
      append_log(*run.record.lock(),
                 Message(keys::kLogProxyPortReclaimed, {{"port", Json(run.network.proxy_port)}}));
      port = check_proxy_port(run.network);
    }
  }
  if (!port) return failed(run, port.error());
  return ConnectEvent::kDone;
}

// Should this run be killed, the next start knows its core by this record.
// A record that cannot be written costs only that: the log says so.
void record_own_core(const ConnectRun& run, const CoreProcess& process) {
  if (!run.own_core_record_path || !process.local_child()) return;
  platform::ProcessId pid = process.local_child()->pid();
  std::optional<OwnCoreRecord> record = own_core_record_of(pid, run.profile_path);
  if (!record) {
    spdlog::warn("the started core {} is not recorded: /proc does not describe it", pid);
  } else if (Status written = write_own_core_record(*run.own_core_record_path, *record); !written) {
    spdlog::warn("the started core {} is not recorded: {}", pid, written.error().describe());
  }
}

// The service hosts the core of the TUN mode only; the other modes' core
// runs beside us, also when a switch made the service block traffic
// meanwhile (the switch's end lifts the block).
Result<CoreProcess> start_core_process(const ConnectRun& run) {
  if (run.mode != ConnectionMode::kTun) {
    CoreLaunch launch{run.exe, run.profile_path, run.deps->core_environment};
    ASSIGN_OR_RETURN(CoreProcess process, spawn_local_core(launch, run.logs, *run.deps->tasks, run.wake));
    record_own_core(run, process);
    return process;
  }
  if (!run.tun_key_path) return fail(keys::kTunServiceNotInitialized);
  return tun_session_start(run.deps->tun_service, *run.tun_key_path, run.config, run.network.tun.kill_switch, run.logs,
                           run.interrupt, run.wake.get());
}

ConnectEvent start_core(ConnectRun& run) {
  report_progress(*run.record.lock(), run, keys::kStartupStarting);
  Result<CoreProcess> process = start_core_process(run);
  if (!process) {
    const std::string& key = process.error().key;
    if (key == keys::kTunServiceNotInitialized) return missing(run, process.error());
    if (key == keys::kTunServiceOutdated) return failed(run, process.error());
    return failed(run, Error(keys::kCoreSpawnFailed, process.error().detail, {{"error", Json(process.error().text())}}));
  }
  LockedConnectionRecord locked = run.record.lock();
  locked->process = std::move(*process);
  // A refused move leaves the core in the slot, where the clean-up finds it.
  if (Status moved = apply_event(*locked, ConnectionEvent::kCoreSpawned); !moved) return failed(run, moved.error());
  locked->message = keys::kStatusConnecting;
  emit_state(run.events, *locked);
  return ConnectEvent::kDone;
}

ConnectEvent wait_port(ConnectRun& run) {
  platform::SocketAddress probe{"127.0.0.1", run.network.proxy_port};
  Status listening = wait_core_port(probe, kCorePortWaitLimit, *run.core, run.interrupt, run.wake.get());
  if (!listening) return failed(run, listening.error());
  return ConnectEvent::kDone;
}

ConnectEvent wait_ready(ConnectRun& run) {
  TunSession* session = hosted_session(*run.core);
  if (!session) return ConnectEvent::kDone;
  if (Status ready = wait_tun_core_ready(*session, run.interrupt, run.wake.get()); !ready) return failed(run, ready.error());
  return ConnectEvent::kDone;
}

// The egress check waits for answers from outside; the system proxy write
// does not depend on them, so it is done while they travel. A failed check
// takes the proxy back, as it would any other late failure.
ConnectEvent verify(ConnectRun& run) {
  LockedConnectionRecord locked = run.record.lock();
  report_progress(*locked, run, keys::kStartupVerifying);
  run.egress.emplace(start_egress_check(*locked));
  return ConnectEvent::kDone;
}

// Points the system proxy at the core once the backup is on the disk; the
// snapshot lands in the record.
Status point_proxy(ConnectRun& run) {
  if (!run.deps->internet_settings) return fail(keys::kSystemProxyUnavailable, "no Internet Settings store given");
  if (!run.backup) return fail(keys::kProxyBackupPathUnknown);
  ASSIGN_OR_RETURN(ProxyBackup snapshot, run.backup->take());
  LockedConnectionRecord locked = run.record.lock();
  RETURN_IF_ERROR(point_system_proxy(*run.deps->internet_settings, snapshot, run.network.proxy_port));
  locked->proxy_backup = std::move(snapshot);
  return {};
}

ConnectEvent apply_proxy(ConnectRun& run) {
  if (!run.record.lock()->proxy_backup_path) return missing(run, fail(keys::kProxyBackupPathUnknown).error());
  if (Status applied = point_proxy(run); !applied) {
    return failed(run, Error(keys::kSystemProxyEnableFailed, applied.error().detail, {{"error", Json(applied.error().text())}}));
  }
  return ConnectEvent::kDone;
}

ConnectEvent wait_egress(ConnectRun& run) {
  Result<EgressOutcome> egress = run.egress->wait(*run.core, run.interrupt);
  if (!egress) return failed(run, egress.error());
  LockedConnectionRecord locked = run.record.lock();
  if (*egress) append_log(*locked, Message(keys::kLogProxyEgressUnconfirmed, {{"error", Json(**egress)}}));
  // The core serves either way; whether its node carries anything is what
  // every page shows beside the connection.
  locked->node_unanswered = egress->has_value();
  report_progress(*locked, run, keys::kStartupApplying);
  return ConnectEvent::kDone;
}

ConnectEvent arm_guard(ConnectRun& run) {
  TunSession* session = hosted_session(*run.core);
  bool wanted = run.network.tun.kill_switch || (session && session->protection_requested());
  Status armed = !session ? Status(fail(keys::kTunCoreStopped)) : wanted ? arm_tun_guard(*session) : Status{};
  LockedConnectionRecord locked = run.record.lock();
  if (armed) {
    locked->tun_guard_armed = locked->traffic_blocked = wanted;
    return ConnectEvent::kDone;
  }
  locked->traffic_blocked = false;
  return failed(run, armed.error());
}

// The groups' members as the core's controller answers them once the core
// serves, so that the connect's own answer, and the notice every page shows
// from it, already names the member that carries the traffic. Nothing when
// the core has no group that picks its member itself, or the read failed
// (the supervisor reads them again). A controller slow to answer holds the
// connect for a second at most.
std::optional<std::map<std::string, std::string>> first_group_members(ConnectRun& run) {
  if (!has_self_choosing_group(run.config)) return std::nullopt;
  std::optional<ControllerAccess> access = run.record.lock()->controller;
  if (!access) return std::nullopt;
  static const ControllerClient client(std::chrono::milliseconds(1000));
  Result<std::map<std::string, std::string>> members = read_group_members(
      client, *access, groups_kept_first(carrier_group(run.config), selector_choices(run.config)));
  if (!members) return std::nullopt;
  return std::move(*members);
}

ConnectEvent finish(ConnectRun& run) {
  std::optional<std::map<std::string, std::string>> members = first_group_members(run);
  LockedConnectionRecord locked = run.record.lock();
  if (Status ready = apply_event(*locked, ConnectionEvent::kCoreReady); !ready) return failed(run, ready.error());
  locked->selections = selector_choices(run.config);
  locked->carrier = carrier_group(run.config);
  // The stored profile is what this core runs, whoever changed its file.
  locked->stored_carrier = locked->carrier;
  locked->follow_groups = has_self_choosing_group(run.config);
  locked->groups = members.value_or(std::map<std::string, std::string>{});
  locked->groups_subscription = locked->running_profile ? locked->running_profile->origin.subscription : std::string();
  if (members) {
    locked->last_group_poll = MonotonicClock::now();
  } else {
    locked->last_group_poll.reset();
  }
  report_progress(*locked, run, keys::kStatusConnected);
  locked->message = Message(keys::kProxyStarted, {{"address", Json(std::string(listen_address(run.network)))},
                                                  {"port", Json(run.network.proxy_port)}});
  append_log(*locked, Message(keys::kLogCoreStarted, {{"path", Json(run.exe.string())}}));
  return ConnectEvent::kDone;
}

void restore_proxy(ConnectRun& run) {
  LockedConnectionRecord locked = run.record.lock();
  if (Status restored = restore_system_proxy(*locked); !restored) append_log(*locked, restored.error().text());
}

// The connect fails anyway; a core that will not stop goes back into the
// slot, where the next stop and the supervisor still see it, and is logged.
void stop_started_core(ConnectRun& run) {
  run.egress.reset();
  std::optional<CoreProcess> process = [&run] {
    LockedConnectionRecord locked = run.record.lock();
    return std::exchange(locked->process, std::nullopt);
  }();
  if (!process) return;
  if (Status stopped = stop_core(*process); !stopped) {
    LockedConnectionRecord locked = run.record.lock();
    locked->process = std::move(process);
    append_log(*locked, stopped.error().text());
  }
}

void fail_connect(ConnectRun& run, bool logged) {
  LockedConnectionRecord locked = run.record.lock();
  if (Status moved = apply_event(*locked, ConnectionEvent::kFail); !moved) {
    run.error = moved.error();
    return;
  }
  locked->message = Message::of(run.error);
  if (logged) append_log(*locked, locked->message);
}

ConnectEvent run_stage(ConnectRun& run, ConnectStage stage) {
  switch (stage) {
    case ConnectStage::kCheckStore: return check_store(run);
    case ConnectStage::kReadProfile: return read_profile(run);
    case ConnectStage::kCheckConflict: return check_conflict(run);
    case ConnectStage::kWriteConfig: return write_config(run);
    case ConnectStage::kLocateCore: return locate_core(run);
    case ConnectStage::kFreePort: return free_port(run);
    case ConnectStage::kStartCore: return start_core(run);
    case ConnectStage::kWaitPort: return wait_port(run);
    case ConnectStage::kWaitReady: return wait_ready(run);
    case ConnectStage::kVerify: return verify(run);
    case ConnectStage::kApplyProxy: return apply_proxy(run);
    case ConnectStage::kWaitEgress: return wait_egress(run);
    case ConnectStage::kArmGuard: return arm_guard(run);
    case ConnectStage::kFinish: return finish(run);
    case ConnectStage::kStart:
    case ConnectStage::kConnected:
    case ConnectStage::kFailed:
      break;
  }
  return failed(run, Error(keys::kCommandFailed, "a connect stage without work"));
}

ConnectEvent perform(ConnectRun& run, ConnectStage stage, ConnectAction action) {
  switch (action) {
    case ConnectAction::kRunStage: return run_stage(run, stage);
    case ConnectAction::kRestoreProxy: restore_proxy(run); return ConnectEvent::kDone;
    case ConnectAction::kStopCore: stop_started_core(run); return ConnectEvent::kDone;
    case ConnectAction::kFail: fail_connect(run, true); return ConnectEvent::kDone;
    case ConnectAction::kFailUnlogged: fail_connect(run, false); return ConnectEvent::kDone;
    case ConnectAction::kMarkFailed: (void)apply_event(*run.record.lock(), ConnectionEvent::kFail); return ConnectEvent::kDone;
  }
  return failed(run, Error(keys::kCommandFailed, "an unknown connect action"));
}

// The actions of one transition in order, until one does not succeed.
ConnectEvent perform_all(ConnectRun& run, const ConnectTransition& step) {
  for (ConnectAction action : step.actions) {
    if (ConnectEvent event = perform(run, step.next.stage, action); event != ConnectEvent::kDone) return event;
  }
  return ConnectEvent::kDone;
}

// What the run started ends before the caller cleans up after it: a backup
// the connect wrote but never used is removed (waiting for its write), so
// a restore finds nothing to put back.
Status finish_run(ConnectRun& run, ConnectStage stage) {
  run.egress.reset();
  run.conflict.reset();
  run.backup.reset();
  run.tun_lock.reset();
  if (stage == ConnectStage::kConnected) return {};
  return fail(std::move(run.error));
}

}  // namespace
}  // namespace connect_actions

Status run_connect(ConnectionRecordLock& record, host::EventHub* events) {
  connect_actions::ConnectRun run(record, events);
  ConnectTransition step = connect_step(connect_actions::begin_run(run), ConnectEvent::kBegin);
  for (;;) {
    ConnectEvent event = connect_actions::perform_all(run, step);
    if (is_final(step.next.stage)) return connect_actions::finish_run(run, step.next.stage);
    step = connect_step(step.next, event);
  }
}

boost::asio::awaitable<Status> drive_connect(ConnectionRecordLock& record, host::EventHub* events, host::Runtime& runtime) {
  connect_actions::ConnectRun run(record, events);
  ConnectState start = co_await runtime.run_blocking([&run] { return connect_actions::begin_run(run); });
  ConnectTransition step = connect_step(start, ConnectEvent::kBegin);
  for (;;) {
    ConnectEvent event = co_await runtime.run_blocking([&run, &step] { return connect_actions::perform_all(run, step); });
    if (is_final(step.next.stage)) {
      co_return co_await runtime.run_blocking([&run, stage = step.next.stage] { return connect_actions::finish_run(run, stage); });
    }
    step = connect_step(step.next, event);
  }
}

}  // namespace qm
