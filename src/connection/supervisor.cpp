/*
 * Makes the supervisor's decisions from values alone: the time is passed in, and no lock is taken
 * and no request sent here. In a round, supervisor_step turns the copied view and the exit report
 * into actions, plan_core_exit says what an ended core means, and group_poll_due times the reading
 * of members. Once the service was asked for its status, apply_guard_poll folds the reply into the
 * guard flags, and names_tun_service_outage tells whether a failure on show was only about that
 * service.
 */
#include "connection/supervisor.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/route_carrier.h"

namespace qm {

SupervisorActions supervisor_step(const SupervisorView& view, const CoreExitReport& exit, MonotonicTime now) {
  SupervisorActions actions;
  bool core_running = view.core_present;
  // A failed exit query counts as an exit too, and the core is then treated as gone for the rest
  // of this step, so a core that just ended cannot renew the restart budget.
  if (view.core_present && exit.kind != CoreExitKind::kRunning) {
    actions.core_exit = exit;
    core_running = false;
  }
  actions.note_connected = core_running && view.state == ConnectionState::kConnected;
  // Due at once when there was no poll yet, whatever the state: after a poll at 10 s the next is
  // due from 12 s on.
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
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new state is not handled.
  return CoreExitOutcome::kCrashed;
}

GuardPollResult apply_guard_poll(GuardFlags before, const Result<TunResponse>& reply) {
  // Starts from the old flags, so a failed request leaves `armed` as it was.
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
  // Compares the flags only: a log line by itself does not make a state event due.
  result.changed = result.flags != before;
  return result;
}

namespace {

// The service down, gone, unreadable or refusing our key: each one an
// install or repair ends, and a service that answers our key again ended.
constexpr std::array<std::string_view, 7> kTunOutageKeys = {
    keys::kTunServiceNotRunning,  keys::kTunServiceInstalledNotStarted, keys::kTunServiceConnectionLost,
    keys::kTunServiceTimeout,     keys::kTunServiceNotInstalled,        keys::kTunCredentialsCorrupt,
    keys::kTunAuthFailed,
};

// A wrapped cause is a value holding another message's text; a few levels
// are enough for every wrapping the record does (restart, kill switch).
constexpr int kCauseDepth = 4;

// Declared ahead because the two functions call each other, one for a key with values, the other
// for a text that may hold such a pair.
bool names_outage_text(const std::string& text, int depth);

bool names_outage(std::string_view key, const Json& values, int depth) {
  // The key is checked before the depth, so the innermost level still counts. Starting at 4, the
  // message's own key is looked at, then texts nested up to four deep, the last at depth 0 by key
  // alone.
  if (std::ranges::find(kTunOutageKeys, key) != kTunOutageKeys.end()) return true;
  if (depth == 0 || !values.is_object()) return false;
  return std::ranges::any_of(values.items(), [depth](const auto& item) {
    return item.value().is_string() && names_outage_text(item.value().template get<std::string>(), depth - 1);
  });
}

bool names_outage_text(const std::string& text, int depth) {
  // A text without a leading brace is taken as a bare key. One with a brace must parse to an
  // object with a text "key", or it names no outage.
  if (!text.starts_with('{')) return names_outage(text, Json::object(), depth);
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return false;
  auto key = parsed->find("key");
  auto values = parsed->find("values");
  if (key == parsed->end() || !key->is_string()) return false;
  return names_outage(key->get<std::string>(), values == parsed->end() ? Json::object() : *values, depth);
}

}  // namespace

bool names_tun_service_outage(const Message& message) {
  Json values = Json::object();
  for (const auto& [name, value] : message.values) values[name] = value;
  return names_outage(message.key, values, kCauseDepth);
}

}  // namespace qm
