#include "connection/tun_session.h"

#include <chrono>
#include <thread>

#include "base/message_keys.h"
#include "base/messages.h"

namespace qm {

namespace {

constexpr std::chrono::seconds kReadyLimit{30};
constexpr std::chrono::milliseconds kReadyStep{50};

Result<TunResponse> send(TunServiceClient& client, const TunKey& key, const TunAction& action) {
  return tun_service_request_default(client, key, action);
}

Result<TunResponse> send(TunSession& session, const TunAction& action) {
  return send(*session.client(), session.key(), action);
}

}  // namespace

Result<TunResponse> request_heartbeat(TunServiceClient& client, const TunKey& key, const std::string& session_id) {
  return client.request(key, tun_action(TunActionKind::kHeartbeat, session_id), kTunShortTimeouts);
}

Result<std::optional<std::string>> TunSession::poll_exit() {
  return apply_heartbeat(request_heartbeat(*client_, key_, id_));
}

Result<std::optional<std::string>> TunSession::apply_heartbeat(const Result<TunResponse>& reply) {
  if (!reply) return fail(reply.error());
  if (reply->error) return fail(*reply->error);
  for (const std::string& line : reply->logs) append_log_line(*logs_, "[TUN] " + line);
  if (!reply->running || reply->session != id_) return std::optional<std::string>(keys::kTunCoreStopped);
  ready_ = reply->ready;
  protection_requested_ = reply->protection_requested;
  return std::optional<std::string>();
}

TunSession* hosted_session(const std::optional<CoreProcess>& core) {
  if (!core) return nullptr;
  return dynamic_cast<TunSession*>(core->hosted());
}

Result<CoreProcess> tun_session_start(std::shared_ptr<TunServiceClient> client, const std::filesystem::path& key_file,
                                      const Json& config, bool kill_switch, std::shared_ptr<LogBuffer> logs) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  ASSIGN_OR_RETURN(std::string id, new_request_id());
  TunAction start = tun_action(TunActionKind::kStart, id);
  start.config = config;
  start.kill_switch = kill_switch;
  ASSIGN_OR_RETURN(TunResponse reply, send(*client, key, start));
  bool shown = reply.running && (!kill_switch || (reply.blocking && reply.protection_requested));
  if (!shown) {
    (void)send(*client, key, tun_action(TunActionKind::kStop, id));
    return fail(keys::kTunServiceOperationIncomplete);
  }
  return CoreProcess(std::unique_ptr<HostedCore>(std::make_unique<TunSession>(std::move(client), key, id, std::move(logs))));
}

Status wait_tun_core_ready(TunSession& session, const std::atomic<bool>& interrupt) {
  auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (true) {
    if (interrupt.load()) return fail(keys::kConnectCancelled);
    ASSIGN_OR_RETURN(std::optional<std::string> ended, session.poll_exit());
    if (ended) return fail(message_with_values(keys::kCoreStartFailed, {{"status", Json(*ended)}}));
    if (session.ready()) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail(keys::kTunCoreNotReady);
    std::this_thread::sleep_for(kReadyStep);
  }
}

Status stop_tun_session(TunSession& session) {
  Result<TunResponse> reply = send(session, tun_action(TunActionKind::kStop, session.id()));
  if (!reply) return fail(message_with_values(keys::kTunStopUnconfirmed, {{"error", Json(reply.error().key)}}));
  return {};
}

Status arm_tun_session(TunSession& session) {
  ASSIGN_OR_RETURN(TunResponse reply, send(session, tun_action(TunActionKind::kArm, session.id())));
  if (!reply.blocking || !reply.protection_requested) return fail(keys::kTunServiceOperationIncomplete);
  return {};
}

Status finish_tun_service_switch(TunSession& session, bool arm) {
  TunAction action = tun_action(TunActionKind::kFinishSwitch, session.id());
  action.arm = arm;
  ASSIGN_OR_RETURN(TunResponse reply, send(session, action));
  if (reply.blocking != arm || reply.protection_requested != arm) return fail(keys::kTunServiceOperationIncomplete);
  return {};
}

Status release_tun_guard(Core& core) {
  if (!core.tun_key_path || !std::filesystem::exists(*core.tun_key_path)) return {};
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(*core.tun_key_path));
  RETURN_IF_ERROR(send(*core.deps.tun_service, key, tun_action(TunActionKind::kRelease)));
  core.guard_armed = false;
  core.traffic_blocked = false;
  core.switch_pending = false;
  core.last_guard_poll.reset();
  return {};
}

}  // namespace qm
