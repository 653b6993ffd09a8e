/*
 * A request runs in three stages: under the mutex it is logged, checked against the scripted
 * failures and given its hook; the hook then runs unlocked; under the mutex again, reply_for()
 * applies the action to the state and describes the result. The other methods script or read the
 * same state under the same mutex.
 */
#include "testing/tun_service_fake.h"

#include "base/message_keys.h"

namespace qm {

namespace {

// Each queued text serves one request, in the order queued. A kind never scripted, or used up,
// gives nullopt.
std::optional<std::string> take_front(std::map<TunActionKind, std::deque<std::string>>& queues, TunActionKind kind) {
  auto it = queues.find(kind);
  if (it == queues.end() || it->second.empty()) return std::nullopt;
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  return text;
}

}  // namespace

Result<TunResponse> FakeTunService::request(const TunKey& key, const TunAction& action, const TunTimeouts&) {
  // Copies taken under the lock, so a hook replaced meanwhile does not disturb this call.
  std::function<Status(const std::string&, const Json&)> start_hook;
  std::function<void(const std::string&)> stop_hook;
  {
    std::lock_guard lock(mutex_);
    // Logged before the checks, so refused requests appear in actions() too.
    actions_.emplace_back(tun_action_name(action.kind));
    // These two checks come before the queues, so a request refused here uses up no scripted
    // error. Where both queues hold a text for the kind, the transport error goes first and the
    // reply error waits for the next request.
    if (unreachable_) return fail(keys::kTunServiceNotRunning);
    if (key != key_) return fail(keys::kTunAuthFailed);
    if (auto text = take_front(transport_errors_, action.kind)) return fail(*text);
    if (auto text = take_front(reply_errors_, action.kind)) {
      // Building the reply as a status request reports the current state without applying the
      // action asked for.
      TunResponse reply = reply_for(tun_action(TunActionKind::kStatus));
      reply.error = *text;
      return reply;
    }
    // Only a running session can be foreign; the id left by a stopped one does not block a new
    // start.
    bool foreign = state_.running && state_.session && *state_.session != action.session;
    if (action.kind == TunActionKind::kStart) {
      if (foreign) {
        TunResponse reply = reply_for(tun_action(TunActionKind::kStatus));
        reply.error = keys::kTunSessionExists;
        return reply;
      }
      start_hook = on_start_;
    }
    // Without a hook for a foreign session, the stop still gets an ordinary reply, and that
    // session stays running.
    if (action.kind == TunActionKind::kStop && !foreign && state_.running) stop_hook = on_stop_;
  }
  // Hooks start or end real processes: never under the fake's own lock.
  if (start_hook) {
    if (Status started = start_hook(action.session, action.config); !started) return fail(started.error());
  }
  if (stop_hook) stop_hook(action.session);
  std::lock_guard lock(mutex_);
  return reply_for(action);
}

// The caller must hold the mutex. The action is applied first, so the reply shows the state after
// it.
TunResponse FakeTunService::reply_for(const TunAction& action) {
  State& s = state_;
  bool own = s.session && *s.session == action.session;
  switch (action.kind) {
    case TunActionKind::kStatus:
      break;
    case TunActionKind::kProtectSwitch:
      s.blocking = true;
      break;
    case TunActionKind::kFinishSwitch:
      s.blocking = action.arm;
      s.protection_requested = action.arm;
      break;
    case TunActionKind::kStart:
      s.session = action.session;
      s.running = true;
      // Readiness counts from each start. With ready_after_heartbeats at 1, the start's reply is
      // not ready (0 < 1) and the first heartbeat's is.
      s.heartbeats = 0;
      // Only ever switches blocking on: a start without the kill switch keeps what was set before.
      if (action.kill_switch) s.blocking = s.protection_requested = true;
      break;
    case TunActionKind::kHeartbeat:
      if (own && s.running) ++s.heartbeats;
      break;
    case TunActionKind::kStop:
      // Blocking outlasts the stop until a release or a finished switch clears it.
      if (own) s.running = false;
      break;
    case TunActionKind::kArm:
      s.blocking = s.protection_requested = true;
      break;
    case TunActionKind::kRelease:
      s.blocking = s.protection_requested = false;
      break;
  }
  TunResponse reply;
  reply.id = "fake";
  reply.protocol = kTunProtocolVersion;
  reply.running = s.running;
  reply.ready = s.running && s.heartbeats >= s.ready_after_heartbeats;
  reply.session = s.running ? s.session : std::nullopt;
  reply.blocking = s.blocking;
  reply.protection_requested = s.protection_requested;
  reply.protection_error = s.protection_error;
  // Queued lines are handed out once, with a heartbeat; other replies leave them queued.
  if (action.kind == TunActionKind::kHeartbeat) reply.logs = std::exchange(s.pending_logs, {});
  return reply;
}

void FakeTunService::set_unreachable(bool unreachable) {
  std::lock_guard lock(mutex_);
  unreachable_ = unreachable;
}

void FakeTunService::fail_next(TunActionKind kind, std::string text) {
  std::lock_guard lock(mutex_);
  transport_errors_[kind].push_back(std::move(text));
}

void FakeTunService::reply_error_next(TunActionKind kind, std::string text) {
  std::lock_guard lock(mutex_);
  reply_errors_[kind].push_back(std::move(text));
}

void FakeTunService::on_start(std::function<Status(const std::string&, const Json&)> hook) {
  std::lock_guard lock(mutex_);
  on_start_ = std::move(hook);
}

void FakeTunService::on_stop(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  on_stop_ = std::move(hook);
}

FakeTunService::State FakeTunService::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The change runs with the mutex held, so it must not call back into this object, which would lock
// it twice.
void FakeTunService::update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

std::vector<std::string> FakeTunService::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}


}  // namespace qm
