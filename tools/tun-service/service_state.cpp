/*
 * Answers each request under one mutex: the core is checked, the action applied, the core checked
 * again, and the reply filled from the state left behind. session_ is cleared when the core is
 * stopped or found to have ended, while the guard flags stand apart from it and outlast the core.
 * Core output and the service's own messages share one queue, emptied by heartbeats and trimmed
 * from the oldest end. Methods ending in _locked need mutex_ held already, as it is not recursive.
 */
#include "service_state.h"

namespace qm::standin {

namespace {

// A client that never heartbeats must not grow the service without bound.
constexpr std::size_t kMaxPendingLogs = 2000;

}  // namespace

void ServiceState::log(std::string line) {
  std::lock_guard lock(mutex_);
  logs_.push_back(std::move(line));
  while (logs_.size() > kMaxPendingLogs) logs_.pop_front();
}

void ServiceState::shutdown() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

bool ServiceState::running_locked() {
  if (!session_) return false;
  // Drained before the exit check, so a core's last output stands ahead of its "hosted core ended"
  // line.
  for (std::string& line : host_->drain_output()) logs_.push_back(std::move(line));
  while (logs_.size() > kMaxPendingLogs) logs_.pop_front();
  if (std::optional<std::string> ended = host_->exited()) {
    logs_.push_back("hosted core ended: " + *ended);
    host_->stop();
    session_.reset();
    return false;
  }
  return true;
}

void ServiceState::stop_locked() {
  if (!session_) return;
  host_->stop();
  // Drained after the stop, so lines the core wrote while ending are kept.
  for (std::string& line : host_->drain_output()) logs_.push_back(std::move(line));
  logs_.push_back("hosted core stopped");
  session_.reset();
}

TunResponse ServiceState::handle(const TunRequest& request, std::chrono::milliseconds ready_delay,
                                 const std::optional<std::string>& protection_error, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  TunResponse reply = reply_locked(request, ready_delay, now);
  reply.protection_error = protection_error;
  return reply;
}

TunResponse ServiceState::reply_locked(const TunRequest& request, std::chrono::milliseconds ready_delay,
                                       Clock::time_point now) {
  const TunAction& action = request.action;
  std::optional<std::string> error;
  bool running = running_locked();
  // Compared only after running_locked, which clears the session of a core that has ended.
  bool own = session_ && *session_ == action.session;
  switch (action.kind) {
    case TunActionKind::kStatus:
    case TunActionKind::kHeartbeat:
      break;
    case TunActionKind::kStart:
      if (running && !own) {
        error = "native.tunSessionExists";
        break;
      }
      // A start for the session already running replaces its core. If the new one fails to start,
      // no session is left and the guard keeps its earlier state.
      stop_locked();
      if (Status started = host_->start(action.config); !started) {
        error = started.error().key;
        logs_.push_back("hosted core not started: " + started.error().describe());
        break;
      }
      session_ = action.session;
      started_ = now;
      if (action.kill_switch) blocking_ = protection_requested_ = true;
      logs_.push_back("hosted core started for session " + action.session);
      break;
    case TunActionKind::kStop:
      // The guard stays as it was: a kill switch keeps blocking after the
      // core is gone, which is its point.
      if (own) stop_locked();
      break;
    case TunActionKind::kArm:
      blocking_ = protection_requested_ = true;
      break;
    case TunActionKind::kProtectSwitch:
      blocking_ = true;
      break;
    case TunActionKind::kFinishSwitch:
      blocking_ = protection_requested_ = action.arm;
      break;
    case TunActionKind::kRelease:
      blocking_ = protection_requested_ = false;
      break;
  }
  // A core that ended right after its start is caught here, before session_ and logs_ go into the
  // reply.
  running = running_locked();
  TunResponse reply;
  reply.id = request.id;
  reply.protocol = kTunProtocolVersion;
  reply.running = running;
  reply.session = session_;
  reply.ready = running && now - started_ >= ready_delay;
  reply.error = error;
  reply.blocking = blocking_;
  reply.protection_requested = protection_requested_;
  if (action.kind == TunActionKind::kHeartbeat) {
    reply.logs.assign(std::make_move_iterator(logs_.begin()), std::make_move_iterator(logs_.end()));
    logs_.clear();
  }
  return reply;
}

}  // namespace qm::standin
