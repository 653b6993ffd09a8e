#include <chrono>

#include <spdlog/spdlog.h>

#include "base/messages.h"
#include "base/message_keys.h"
#include "connection/connection.h"
#include "connection/connection_steps.h"
#include "connection/controller.h"
#include "connection/system_proxy.h"
#include "connection/core_process.h"
#include "connection/mode_switch.h"
#include "connection/node_selection.h"
#include "connection/own_core_record.h"
#include "connection/profile_commands.h"
#include "connection/proxy_conflict.h"
#include "connection/tun_config.h"
#include "connection/tun_session.h"
#include "host/app.h"
#include "platform/atomic_file.h"
#include "platform/thread_name.h"
#include "settings/profile.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

void report_startup_progress(ConnectionRecord& core, host::EventHub* events, std::string_view stage, Clock::time_point started) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::uint64_t ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  append_log(core, message_with_values(keys::kLogStartupProgress, {{"stage", Json(stage)}, {"milliseconds", Json(ms)}}));
  if (events && core.state != ConnectionState::kConnected) {
    events->emit("connection://progress", startup_progress_payload(stage, ms));
  }
}

// Fails the flow with `error`: the contract's fail move, the message and
// (unless told otherwise) a log line. A refused move is answered instead.
Status fail_flow(ConnectionRecord& core, Error error, bool logged = true) {
  RETURN_IF_ERROR(apply_event(core, ConnectionEvent::kFail));
  core.message = error.text();
  if (logged) append_log(core, core.message);
  return fail(std::move(error));
}

// The flow fails anyway; a core that will not stop is only logged.
void stop_core_in_flow(ConnectionRecord& core) {
  if (Status stopped = take_and_stop_core(core); !stopped) append_log(core, stopped.error().text());
}

// Steps from the profile to the configuration file the core starts with.
// Nothing in the record changes except `controller` at the end.
Status prepare_configuration(ConnectionRecord& core, Json& config) {
  if (!core.profile_path) return fail(keys::kImportSubscriptionFirst);
  std::uint16_t port = core.network.proxy_port;
  // The scan runs while the profile is read and checked. Its checks own
  // their inputs and are not waited for when a step before the answer
  // fails; the task group joins them.
  ConflictScan scan;
  scan.settings = core.deps.internet_settings;
  PendingConflictScan conflict = start_proxy_conflict_scan(port, scan, *core.deps.tasks);
  ASSIGN_OR_RETURN(std::string text, read_profile_text(*core.profile_path));
  // Every page names what runs from this, not from its own choice.
  core.running_profile = RunningProfile{core.revisions->current(host::StateDocument::kProfile), core.profile_origin};
  ASSIGN_OR_RETURN(std::string checked, validate_core_config_text(text, core.network));
  ASSIGN_OR_RETURN(config, parse_json_strict(checked));
  if (std::optional<std::string> found = conflict.result()) {
    return fail_flow(core, Error{keys::kOtherProxyInUse, {}, {{"detail", Json(*found)}}});
  }
  RETURN_IF_ERROR(build_tun_config(config, core.mode == ConnectionMode::kTun, core.network.tun));
  config["log"] = Json{{"level", "info"}, {"timestamp", false}};
  ASSIGN_OR_RETURN(ControllerAccess access, reserve_controller_endpoint());
  set_controller_options(access, config);
  if (core.mode != ConnectionMode::kTun) {
    std::filesystem::path dir = core.profile_path->parent_path();
    if (dir.empty()) return fail(keys::kCachePathInvalid);
    RETURN_IF_ERROR(enable_rule_cache(config, dir));
  }
  // The core reads this file the moment it is renamed into place and needs
  // no flush for that; a start after a power loss reads it again as the
  // stored profile, so it is flushed beside the core's start
  // (flush_configuration_later) instead of before it.
  RETURN_IF_ERROR(core.deps.write_file(*core.profile_path, dump_json(config), WriteFlush::kReplaceOnly));
  core.controller = access;
  return {};
}

// The flushes the configuration's write skipped, as a task of the record:
// nothing waits for them. Until they are done a power loss brings back the
// profile as it was before this connect, which serves as well (on file
// systems that order a rename after the data it names, ext4's and btrfs's
// defaults; elsewhere it may come back empty and is imported again).
void flush_configuration_later(ConnectionRecord& core) {
  std::filesystem::path path = *core.profile_path;
  auto flush = [path] {
    if (Status flushed = flush_replaced_file(path); !flushed) {
      spdlog::warn("flushing the core's configuration failed: {}", flushed.error().describe());
    }
  };
  if (!core.deps.tasks->start([flush](std::stop_token) {
        platform::name_this_thread("qm-flush");
        flush();
      })) {
    flush();
  }
}

// Should this run be killed, the next start knows its core by this record.
// A record that cannot be written costs only that: the log says so.
void record_own_core(ConnectionRecord& core, const CoreProcess& process) {
  if (!core.own_core_record_path || !process.local_child()) return;
  platform::ProcessId pid = process.local_child()->pid();
  std::optional<OwnCoreRecord> record = own_core_record_of(pid, *core.profile_path);
  if (!record) {
    spdlog::warn("the started core {} is not recorded: /proc does not describe it", pid);
  } else if (Status written = write_own_core_record(*core.own_core_record_path, *record); !written) {
    spdlog::warn("the started core {} is not recorded: {}", pid, written.error().describe());
  }
}

Result<CoreProcess> start_core_process(ConnectionRecord& core, const Json& config, const std::filesystem::path& exe) {
  // The service hosts the core of the TUN mode only; the other modes' core
  // runs beside us, also when a switch made the service block traffic
  // meanwhile (the switch's end lifts the block).
  if (core.mode != ConnectionMode::kTun) {
    CoreLaunch launch{exe, *core.profile_path, core.deps.core_environment};
    ASSIGN_OR_RETURN(CoreProcess process, spawn_local_core(launch, core.logs, *core.deps.tasks, core.wake));
    record_own_core(core, process);
    return process;
  }
  if (!core.tun_key_path) return fail(keys::kTunServiceNotInitialized);
  bool kill_switch = core.mode == ConnectionMode::kTun && core.network.tun.kill_switch;
  return tun_session_start(core.deps.tun_service, *core.tun_key_path, config, kill_switch, core.logs,
                           core.interrupt.token(), core.wake.get());
}

Status arm_guard_in_flow(ConnectionRecord& core) {
  TunSession* session = hosted_session(core.process);
  bool wanted = core.network.tun.kill_switch || (session && session->protection_requested());
  Status armed;
  if (!session) {
    armed = fail(keys::kTunCoreStopped);
  } else if (wanted) {
    armed = arm_tun_guard(*session);
    if (armed) core.tun_guard_armed = core.traffic_blocked = true;
  } else {
    core.tun_guard_armed = core.traffic_blocked = false;
  }
  if (armed) return {};
  core.traffic_blocked = false;
  stop_core_in_flow(core);
  return fail_flow(core, armed.error());
}

}  // namespace

Status connect_flow(ConnectionRecord& core, host::EventHub* events) {
  Clock::time_point started = Clock::now();
  report_startup_progress(core, events, keys::kStartupPreparing, started);
  if (Status store = check_system_proxy_store(core, core.mode); !store) return fail_flow(core, store.error());
  ASSIGN_OR_RETURN(TunOperationLock tun_lock, lock_tun_service());

  Json config;
  RETURN_IF_ERROR(prepare_configuration(core, config));
  flush_configuration_later(core);
  // The backup is flushed while the core starts; it is waited for before the
  // system proxy changes, and removed again when the connect ends before.
  PendingProxyBackup backup = core.mode == ConnectionMode::kSystem && core.proxy_backup_path
                                  ? start_proxy_backup(core)
                                  : PendingProxyBackup();
  Result<std::filesystem::path> located = core.deps.core_executable
                                              ? Result<std::filesystem::path>(*core.deps.core_executable)
                                              : locate_sidecar(kCoreSidecarName);
  if (!located) return fail_flow(core, located.error());
  const std::filesystem::path exe = *located;
  // Only a leftover core of ours is ended; a stranger keeps the port and
  // the port check answers for it. A port that can be bound has no
  // listener to end, so the search through every process's sockets (the
  // slowest step before the start) only runs when the first check fails.
  Status port = check_proxy_port(core.network);
  if (!port && core.deps.reclaim_port && core.own_core_record_path) {
    std::vector<int> ended =
        core.deps.reclaim_port(core.network.proxy_port, listen_address(core.network), exe, *core.own_core_record_path);
    if (!ended.empty()) {
      append_log(core, message_with_values(keys::kLogProxyPortReclaimed, {{"port", Json(core.network.proxy_port)}}));
      port = check_proxy_port(core.network);
    }
  }
  if (!port) return fail_flow(core, port.error(), false);
  report_startup_progress(core, events, keys::kStartupStarting, started);

  Result<CoreProcess> process = start_core_process(core, config, exe);
  if (!process) {
    const std::string& key = process.error().key;
    if (key == keys::kTunServiceNotInitialized) return fail(process.error());
    if (key == keys::kTunServiceOutdated) return fail_flow(core, process.error());
    return fail_flow(core,
                     Error{keys::kCoreSpawnFailed, process.error().detail, {{"error", Json(process.error().text())}}});
  }
  core.process = std::move(*process);
  RETURN_IF_ERROR(apply_event(core, ConnectionEvent::kCoreSpawned));
  core.message = keys::kStatusConnecting;
  emit_state(events, core);

  platform::SocketAddress probe{"127.0.0.1", core.network.proxy_port};
  if (Status listening = wait_core_port(probe, kCorePortWaitLimit, core.process, core.interrupt.token(), core.wake.get());
      !listening) {
    stop_core_in_flow(core);
    return fail_flow(core, listening.error());
  }
  if (TunSession* session = hosted_session(core.process)) {
    if (Status ready = wait_tun_core_ready(*session, core.interrupt.token(), core.wake.get()); !ready) {
      (void)apply_event(core, ConnectionEvent::kFail);
      return ready;
    }
  }
  report_startup_progress(core, events, keys::kStartupVerifying, started);
  // The egress check waits for answers from outside; the system proxy write
  // does not depend on them, so it is done while they travel. A failed check
  // takes the proxy back below, as it would any other late failure.
  PendingEgressCheck egress_check = start_egress_check(core);
  if (core.mode == ConnectionMode::kSystem) {
    if (!core.proxy_backup_path) return fail(keys::kProxyBackupPathUnknown);
    if (Status applied = apply_system_proxy_for(core, backup); !applied) {
      if (Status restored = restore_system_proxy(core); !restored) append_log(core, restored.error().text());
      stop_core_in_flow(core);
      Error enable_failed{keys::kSystemProxyEnableFailed, applied.error().detail, {{"error", Json(applied.error().text())}}};
      return fail_flow(core, std::move(enable_failed), false);
    }
  }
  Result<std::optional<std::string>> egress = egress_check.wait(core);
  if (!egress) {
    if (core.mode == ConnectionMode::kSystem) {
      if (Status restored = restore_system_proxy(core); !restored) append_log(core, restored.error().text());
    }
    stop_core_in_flow(core);
    return fail_flow(core, egress.error());
  }
  if (*egress) append_log(core, message_with_values(keys::kLogProxyEgressUnconfirmed, {{"error", Json(**egress)}}));
  report_startup_progress(core, events, keys::kStartupApplying, started);

  if (core.mode == ConnectionMode::kTun && !core.switch_pending) {
    RETURN_IF_ERROR(arm_guard_in_flow(core));
  }
  RETURN_IF_ERROR(apply_event(core, ConnectionEvent::kCoreReady));
  core.selections = selector_choices(config);
  report_startup_progress(core, events, keys::kStatusConnected, started);
  core.message = message_with_values(
      keys::kProxyStarted, {{"address", Json(std::string(listen_address(core.network)))}, {"port", Json(core.network.proxy_port)}});
  append_log(core, message_with_values(keys::kLogCoreStarted, {{"path", Json(exe.string())}}));
  return {};
}

Status start_connection(ConnectionRecord& core, host::EventHub* events) {
  if (!core.profile_path) return fail(keys::kSignInAndImportFirst);
  if (core.state != ConnectionState::kIdle && core.state != ConnectionState::kFailed) {
    return fail(keys::kCannotConnectNow);
  }
  RETURN_IF_ERROR(apply_event(core, ConnectionEvent::kStart));
  RETURN_IF_ERROR(take_and_stop_core(core));
  RETURN_IF_ERROR(restore_system_proxy(core));
  core.auto_reconnect = true;
  clear_restart_schedule(core.restart);
  core.connected_at.reset();

  if (core.mode != ConnectionMode::kTun && !core.switch_pending && core.tun_key_path &&
      std::filesystem::exists(*core.tun_key_path)) {
    std::shared_ptr<TunServiceClient> client = core.deps.tun_service;
    ASSIGN_OR_RETURN(TunResponse status, tun_service_status_request(*client, *core.tun_key_path));
    if (status.blocking || status.protection_requested) {
      RETURN_IF_ERROR(request_protect_switch(*client, *core.tun_key_path));
      core.traffic_blocked = core.switch_pending = true;
    }
  }
  core.message = keys::kStatusPreparing;
  emit_state(events, core);
  RETURN_IF_ERROR(connect_flow(core, events));
  RETURN_IF_ERROR(finish_tun_switch(core));
  core.connected_at = MonotonicClock::now();
  note_connected(core.restart, *core.connected_at);
  write_connection_intent(core.intent_path, true, *core.logs, core.deps.write_file);
  return {};
}

Result<OrderedJson> connect_blocking(host::EventHub* events, LockedConnectionRecord guard, ConnectionMode mode,
                                     std::optional<std::uint64_t> profile) {
  if (guard.poisoned()) return fail(kPoisonedLockText);
  ConnectionRecord& core = *guard;
  if (core.state != ConnectionState::kIdle && core.state != ConnectionState::kFailed) {
    return fail(keys::kCannotConnectNow);
  }
  RETURN_IF_ERROR(check_profile_current(core, profile));
  core.interrupt.rearm();
  // A desktop without a proxy store the client can write: nothing starts
  // and nothing is written, and the page offers manual mode.
  if (mode == ConnectionMode::kSystem && !core.deps.internet_settings) {
    Status refused = check_system_proxy_store(core, mode);
    core.message = refused.error().text();
    append_log(core, core.message);
    emit_state(events, core);
    return fail(refused.error());
  }
  ConnectionMode previous_mode = std::exchange(core.mode, mode);
  Status started = start_connection(core, events);
  if (started) {
    // Every page follows the connection through this event, not only the
    // one whose call this answers.
    emit_state(events, core);
    return connection_snapshot(core);
  }

  std::string error = started.error().text();
  if (core.state == ConnectionState::kConnected && core.switch_pending) {
    core.message = error;
    mark_guard_blocking(core);
    emit_state(events, core);
    return fail(error_from_text(core.message));
  }
  Status cleaned = stop_core_and_restore_proxy(core);
  core.mode = previous_mode;
  if (cleaned) {
    (void)apply_event(core, ConnectionEvent::kFail);
    write_connection_intent(core.intent_path, false, *core.logs, core.deps.write_file);
    core.message = error;
    mark_guard_blocking(core);
  } else {
    block_after_failed_cleanup(core, cleaned.error().text());
  }
  emit_state(events, core);
  return fail(error_from_text(core.message));
}

}  // namespace qm
