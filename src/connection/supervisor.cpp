#include "connection/supervisor.h"

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/route_carrier.h"

namespace qm {

SupervisorActions supervisor_step(const SupervisorView& view, const CoreExitReport& exit, MonotonicTime now) {
  SupervisorActions actions;
  bool core_running = view.core_present;
  if (view.core_present && exit.kind != CoreExitKind::kRunning) {
    actions.core_exit = exit;
    core_running = false;
  }
  actions.note_connected = core_running && view.state == ConnectionState::kConnected;
  actions.poll_guard = !view.last_guard_poll || now - *view.last_guard_poll >= kGuardPollInterval;
  // A core that ended in this round leaves a deadline at least a second
  // away, so the restart check can look at the state before the exit.
  actions.restart = !view.core_present && view.auto_reconnect && !view.interrupted &&
                    view.state == ConnectionState::kReconnecting && view.restart_deadline &&
                    now >= *view.restart_deadline;
  return actions;
}

bool group_poll_due(ConnectionState state, bool core_running, bool follow_groups,
                    std::optional<MonotonicTime> last_group_poll, MonotonicTime now) {
  return core_running && follow_groups && state == ConnectionState::kConnected &&
         (!last_group_poll || now - *last_group_poll >= kGroupPollInterval);
}

CoreExitOutcome plan_core_exit(ConnectionState state, bool auto_reconnect) {
  switch (state) {
    case ConnectionState::kIdle:
    case ConnectionState::kDisconnecting:
      return CoreExitOutcome::kExpected;
    case ConnectionState::kConnected:
      return auto_reconnect ? CoreExitOutcome::kReconnect : CoreExitOutcome::kCrashed;
    case ConnectionState::kReconnecting:
      return CoreExitOutcome::kReconnectFailed;
    case ConnectionState::kPreparing:
    case ConnectionState::kConnecting:
    case ConnectionState::kFailed:
      return CoreExitOutcome::kCrashed;
  }
  return CoreExitOutcome::kCrashed;
}

GuardPollResult apply_guard_poll(GuardFlags before, const Result<TunResponse>& reply) {
  GuardPollResult result{before, std::nullopt, false};
  if (!reply) {
    result.flags.blocked = false;
  } else {
    result.flags.armed = reply->protection_requested;
    result.flags.blocked = reply->error ? false : reply->blocking;
    if (reply->protection_error && (!before.armed || before.blocked)) {
      result.log_line = message_with_values(keys::kLogTunGuardArmFailed, {{"error", Json(*reply->protection_error)}});
    }
  }
  result.changed = result.flags != before;
  return result;
}

}  // namespace qm
