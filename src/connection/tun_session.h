#pragma once

// A proxy core hosted by the TUN service: the session's start, its readiness
// wait, the heartbeat that doubles as the exit query, and the guard requests
// (arm, finish of a protected switch, release). A session keeps the
// TunServiceClient it was started with (the record's, ConnectionDeps) and
// sends every request through it.
//
// Thread rules: a session belongs to the Core record and is used by the
// holder of the Core lock. Waits poll the interrupt flag every 50 ms.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log_buffer.h"
#include "base/result.h"
#include "connection/core.h"
#include "tun/tun_service.h"

namespace qm {

class TunSession final : public HostedCore {
 public:
  TunSession(std::shared_ptr<TunServiceClient> client, TunKey key, std::string id, std::shared_ptr<LogBuffer> logs)
      : client_(std::move(client)), key_(key), id_(std::move(id)), logs_(std::move(logs)) {}

  // One heartbeat (short time-outs): nothing while the hosted core runs,
  // "native.tunCoreStopped" once the service no longer runs our session.
  Result<std::optional<std::string>> poll_exit() override;
  // The same for a heartbeat reply obtained elsewhere (the supervisor asks
  // without holding the Core lock, then applies the reply under it).
  Result<std::optional<std::string>> apply_heartbeat(const Result<TunResponse>& reply);

  const std::shared_ptr<TunServiceClient>& client() const { return client_; }
  const TunKey& key() const { return key_; }
  const std::string& id() const { return id_; }
  bool protection_requested() const { return protection_requested_; }
  bool ready() const { return ready_; }

 private:
  std::shared_ptr<TunServiceClient> client_;
  TunKey key_;
  std::string id_;
  std::shared_ptr<LogBuffer> logs_;
  bool protection_requested_ = false;
  bool ready_ = false;
};

// One heartbeat request of `session_id` with the short time-outs.
Result<TunResponse> request_heartbeat(TunServiceClient& client, const TunKey& key, const std::string& session_id);

// The hosted session in the slot, or null (empty slot, local child).
TunSession* hosted_session(const std::optional<CoreProcess>& core);

// Starts the core inside the service. Errors: the key file's, the request's
// or the reply's error text, "native.tunServiceOperationIncomplete" when the
// reply does not show what was asked.
Result<CoreProcess> tun_session_start(std::shared_ptr<TunServiceClient> client, const std::filesystem::path& key_file,
                                      const Json& config, bool kill_switch, std::shared_ptr<LogBuffer> logs);

// Heartbeats until the hosted core reports ready; 30 s limit
// ("native.tunCoreNotReady"), "native.connectCancelled" on the interrupt.
Status wait_tun_core_ready(TunSession& session, const std::atomic<bool>& interrupt);

Status stop_tun_session(TunSession& session);
Status arm_tun_session(TunSession& session);
Status finish_tun_service_switch(TunSession& session, bool arm);
// Ends the traffic guard the service holds for the client and clears the
// record's guard flags. No key file: nothing to release.
Status release_tun_guard(Core& core);

}  // namespace qm
