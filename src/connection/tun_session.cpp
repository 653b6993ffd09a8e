/*
 * Runs a proxy core inside the TUN service by exchanging requests with it, and keeps the client's
 * view of that core in a TunSession. tun_session_start sends "start" and takes a first heartbeat,
 * wait_tun_core_ready then polls until a reply says ready, and later polls watch for the core's
 * end. The start's reply has to be noted before the readiness wait, which picks its time limit
 * from it. Arming the guard, finishing a switch and lifting its block succeed only when the
 * reply's blocking and protection flags show the wanted state.
 */
#include "connection/tun_session.h"


#include "base/message_keys.h"
#include "base/messages.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kReadyLimit{30};
// Short because such a service may not report readiness at all: the full 30 s would just delay a
// connect that is accepted at the limit anyway.
constexpr std::chrono::seconds kOlderServiceReadyLimit{3};
constexpr std::chrono::milliseconds kReadyStep{50};
constexpr std::chrono::seconds kOlderSessionLimit{18};
constexpr std::chrono::milliseconds kOlderSessionStep{500};

// Uses the client and key the session was started with, so the key file is not read again.
Result<TunResponse> send(TunSession& session, const TunAction& action) {
  return tun_service_request_default(*session.client(), session.key(), action);
}

Status cancelled(std::stop_token interrupt) {
  if (interrupt.stop_requested()) return fail(keys::kConnectCancelled);
  return {};
}

// The pause between two requests: on the record's signal when there is one
// (a raised interrupt ends it at once), else a timed wait on a signal
// nobody notifies.
void pause_for(std::chrono::milliseconds step, const WakeSignal* wake, std::uint64_t seen) {
  WakeSignal unused;
  const WakeSignal& signal = wake ? *wake : unused;
  // Callers without a signal pass 0. The wait compares against the generation of the signal it
  // blocks on, so the local signal's own value has to be used.
  if (!wake) seen = signal.generation();
  (void)signal.wait_until(seen, WakeSignal::Clock::now() + step);
}

// tun_session_start may call this twice with the same id, so that the session object made before
// the first try also fits the second, and its "stop" names the right session.
Result<TunResponse> send_start(TunServiceClient& client, const TunKey& key, const std::string& id, const Json& config,
                               bool kill_switch) {
  TunAction start = tun_action(TunActionKind::kStart, id);
  start.config = config;
  start.kill_switch = kill_switch;
  return tun_service_request_default(client, key, start);
}

}  // namespace

// last_reply_ starts at the creation time although nothing was answered yet, which gives the
// tolerance for failed heartbeats a point to count from. last_heartbeat_ stays empty, so the first
// heartbeat is due at once.
TunSession::TunSession(std::shared_ptr<TunServiceClient> client, TunKey key, std::string id,
                       std::shared_ptr<LogBuffer> logs, MonotonicTime now)
    : client_(std::move(client)), key_(key), id_(std::move(id)), logs_(std::move(logs)), last_reply_(now) {}

// This blocks for the length of a request, and it sends "stop" even after stop_tun_session has
// succeeded, so the service can be asked twice for one id.
TunSession::~TunSession() {
  // However the session ends, the service is asked to end it too.
  (void)tun_service_request_default(*client_, key_, tun_action(TunActionKind::kStop, id_));
}

// Running gives an empty optional, and so does a heartbeat skipped as too recent. A stop is a
// value, not an error; an error means that the service itself could not be reached for too long.
Result<std::optional<std::string>> TunSession::poll_exit() {
  TunPoll polled = poll(MonotonicClock::now());
  if (polled.kind == TunPollKind::kFailed) return fail(polled.error);
  if (polled.kind == TunPollKind::kStopped) return std::optional<std::string>(polled.text);
  return std::optional<std::string>();
}

TunPoll TunSession::poll(MonotonicTime now) {
  if (!begin_heartbeat(now)) return {};
  return apply_heartbeat(request_heartbeat(*client_, key_, id_), now);
}

// Records the attempt, not its success, so a service that fails is not asked more often than one
// that answers. The interval follows the last reply's ready flag. Example while starting: after an
// attempt at 1000 ms, 1099 ms is refused, while 1100 ms is due and becomes the new reference.
bool TunSession::begin_heartbeat(MonotonicTime now) {
  std::chrono::milliseconds interval = ready_ ? std::chrono::milliseconds(kTunHeartbeatReady) : kTunHeartbeatStarting;
  if (last_heartbeat_ && now - *last_heartbeat_ < interval) return false;
  last_heartbeat_ = now;
  return true;
}

// A failed request changes no state, so ready_ keeps its last value and the silence is measured
// from the last reply. Any reply, even one that reports a stop, restarts that measurement.
TunPoll TunSession::apply_heartbeat(const Result<TunResponse>& reply, MonotonicTime now) {
  if (!reply) {
    // A service that is restarting or busy for a moment is not a stopped
    // core; only a long silence is.
    if (now - last_reply_ >= kTunReplyTolerance) return {TunPollKind::kFailed, reply.error().text(), reply.error()};
    return {};
  }
  last_reply_ = now;
  ready_ = reply->ready;
  protection_requested_ = reply->protection_requested;
  if (reply->error) return {TunPollKind::kStopped, *reply->error, {}};
  for (const std::string& line : reply->logs) append_log_line(*logs_, "[TUN] " + line, LogOrigin::kSidecar);
  // "running" alone is not enough, since the service may be running another client's session by
  // now. The log lines are taken over before this check, so the last output of a replaced core is
  // kept.
  if (reply->running && reply->session == id_) return {};
  return {TunPollKind::kStopped, keys::kTunCoreStopped, {}};
}

// Leaves ready_ and last_reply_ alone; both are updated by heartbeats.
void TunSession::note_start_reply(const TunResponse& reply) {
  older_service_ = is_tun_service_outdated(reply);
  protection_requested_ = reply.protection_requested;
}

// Touches no session state, so it can run without the record's lock between begin_heartbeat and
// apply_heartbeat.
Result<TunResponse> request_heartbeat(TunServiceClient& client, const TunKey& key, const std::string& session_id) {
  return client.request(key, tun_action(TunActionKind::kHeartbeat, session_id), kTunShortTimeouts);
}

// The cast gives null both for a process without a hosted core and for a host of another type.
TunSession* hosted_session(const std::optional<CoreProcess>& core) {
  if (!core) return nullptr;
  return dynamic_cast<TunSession*>(core->hosted());
}

Status wait_tun_session_gone(TunServiceClient& client, const TunKey& key, std::stop_token interrupt,
                             const WakeSignal* wake) {
  auto deadline = MonotonicClock::now() + kOlderSessionLimit;
  for (;;) {
    // Read before the interrupt is checked. An interrupt raised after the check then changes the
    // generation and ends the pause at once; with the order reversed that signal could be missed
    // for a whole step.
    std::uint64_t seen = wake ? wake->generation() : 0;
    RETURN_IF_ERROR(cancelled(interrupt));
    ASSIGN_OR_RETURN(TunResponse status, tun_service_request_default(client, key, tun_action(TunActionKind::kStatus)));
    if (!status.running) return {};
    // Tested after the status request, so the service is asked once more when the limit passes
    // during a pause.
    if (MonotonicClock::now() > deadline) return fail(keys::kTunSessionExists);
    pause_for(kOlderSessionStep, wake, seen);
  }
}

Result<CoreProcess> tun_session_start(std::shared_ptr<TunServiceClient> client, const std::filesystem::path& key_file,
                                      const Json& config, bool kill_switch, std::shared_ptr<LogBuffer> logs,
                                      std::stop_token interrupt, const WakeSignal* wake) {
  // Key, status and version are settled before a session object exists, so a failure in these
  // steps sends no "stop".
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  ASSIGN_OR_RETURN(TunResponse status, tun_service_request_default(*client, key, tun_action(TunActionKind::kStatus)));
  RETURN_IF_ERROR(check_tun_service_version(status));

  // From here on the session exists for the service: dropping it on any
  // failure below sends "stop" for its id.
  auto session = std::make_unique<TunSession>(client, key, new_request_id(), std::move(logs), MonotonicClock::now());
  Result<TunResponse> reply = send_start(*client, key, session->id(), config, kill_switch);
  // Just this refusal is worth a second try, and there is one: if the repeated start is refused as
  // well, its error goes to the caller.
  if (!reply && reply.error().key == keys::kTunSessionExists) {
    RETURN_IF_ERROR(wait_tun_session_gone(*client, key, interrupt, wake));
    reply = send_start(*client, key, session->id(), config, kill_switch);
  }
  if (!reply) return fail(reply.error());
  if (!reply->running) return fail(keys::kTunCoreNotStarted);
  // The core may be running already, but without both flags the requested block is unconfirmed.
  // Returning drops the session, which asks the service to stop that core.
  if (kill_switch && !(reply->blocking && reply->protection_requested)) {
    return fail(keys::kTunServiceOperationIncomplete);
  }
  session->note_start_reply(*reply);
  // A failed exchange here is normally tolerated. It ends the start only when 10 s have passed
  // since the session object was made, which a long wait for an older session can use up.
  TunPoll first = session->poll(MonotonicClock::now());
  if (first.kind == TunPollKind::kFailed) return fail(first.error);
  return CoreProcess(std::unique_ptr<HostedCore>(std::move(session)));
}

// The loop steps every 50 ms while heartbeats are at least 100 ms apart until the core is ready,
// so some passes send nothing and merely look at the deadline and the interrupt.
Status wait_tun_core_ready(TunSession& session, std::stop_token interrupt, const WakeSignal* wake) {
  auto limit = session.older_service() ? std::chrono::seconds(kOlderServiceReadyLimit) : kReadyLimit;
  auto deadline = MonotonicClock::now() + limit;
  RETURN_IF_ERROR(cancelled(interrupt));
  for (;;) {
    std::uint64_t seen = wake ? wake->generation() : 0;
    TunPoll polled = session.poll(MonotonicClock::now());
    // A stop's text is the service's own (or "native.tunCoreStopped").
    if (polled.kind == TunPollKind::kStopped) return fail(service_reply_error(polled.text));
    if (polled.kind == TunPollKind::kFailed) return fail(polled.error);
    if (session.ready()) return {};
    // Comes after the ready check, so a core that reports ready in the last heartbeat still counts
    // even if the limit has been reached.
    if (MonotonicClock::now() >= deadline) {
      // An older service may never say "ready"; it gets the benefit of the doubt.
      if (session.older_service()) return {};
      return fail(keys::kTunCoreNotStarted);
    }
    pause_for(kReadyStep, wake, seen);
    RETURN_IF_ERROR(cancelled(interrupt));
  }
}

Status stop_tun_session(TunSession& session) {
  Result<TunResponse> reply = send(session, tun_action(TunActionKind::kStop, session.id()));
  if (!reply) return fail_with(keys::kTunStopUnconfirmed, {{"error", Json(reply.error().text())}});
  return {};
}

Status arm_tun_guard(TunSession& session) {
  ASSIGN_OR_RETURN(TunResponse reply, send(session, tun_action(TunActionKind::kArm, session.id())));
  if (!reply.blocking || !reply.protection_requested) return fail(keys::kTunServiceOperationIncomplete);
  return {};
}

Status finish_tun_service_switch(TunSession& session, bool arm) {
  TunAction action = tun_action(TunActionKind::kFinishSwitch, session.id());
  action.arm = arm;
  Result<TunResponse> reply = session.client()->request(session.key(), action, kTunShortTimeouts);
  // Repeats a failed exchange, where the first request may have been carried out and only its
  // reply lost. A refusal inside a reply is not repeated; it is handled below.
  if (!reply) reply = session.client()->request(session.key(), action, kTunShortTimeouts);
  if (!reply) return fail(reply.error());
  if (reply->error) return fail(service_reply_error(*reply->error));
  // Both flags must match: with arm true a reply showing only one of them set fails, and with arm
  // false so does one where either is still set.
  if (reply->blocking != arm || reply->protection_requested != arm) {
    return fail(keys::kTunServiceOperationIncomplete);
  }
  return {};
}

// Works without a session, so the key has to come from the file.
Status lift_switch_block(TunServiceClient& client, const std::filesystem::path& key_file) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  ASSIGN_OR_RETURN(TunResponse reply, tun_service_request_default(client, key, tun_action(TunActionKind::kRelease)));
  if (reply.blocking || reply.protection_requested) return fail(keys::kTunServiceOperationIncomplete);
  return {};
}

Status release_tun_guard(ConnectionRecord& record) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as "no key file" instead of
  // throwing.
  bool key_file = record.tun_key_path && std::filesystem::exists(*record.tun_key_path, ec);
  if (!key_file) {
    if (record.tun_guard_armed || record.switch_pending) return fail(keys::kTunServiceNotInitialized);
  } else {
    Result<TunKey> key = read_tun_credentials(*record.tun_key_path);
    // Collects the failure of reading the key or of the request, so both take the same way out
    // below.
    Status released = key ? Status{} : Status(fail(key.error()));
    if (key) {
      Result<TunResponse> reply = tun_service_request_default(*record.deps.tun_service, *key,
                                                              tun_action(TunActionKind::kRelease));
      if (!reply) released = fail(reply.error());
    }
    if (!released) {
      // tun_guard_armed and switch_pending keep their values, so the record still knows that a
      // guard may be held and a later call can try again.
      record.traffic_blocked = false;
      append_log(record, message_with_values(keys::kLogTunGuardReleaseFailed, {{"error", Json(released.error().text())}}));
      return released;
    }
  }
  // Reached after a successful release, and also without a key file when no guard was armed and no
  // switch pending.
  record.last_guard_poll.reset();
  record.tun_guard_armed = false;
  record.traffic_blocked = false;
  record.switch_pending = false;
  return {};
}

}  // namespace qm
