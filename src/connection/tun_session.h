#pragma once

// A proxy core hosted by the TUN service: starting it (after the service's
// version check, waiting up to 18 s for an older session to go), the
// heartbeat that fetches its log lines and notices when it stops, the
// readiness wait, and the traffic guard requests (arm, the hand-over at the
// end of a mode switch, release). A session keeps the TunServiceClient it
// was started with (the record's, ConnectionDeps) and its key, read once.
//
// Dropping a session sends "stop" for its id (default time-outs, outcome
// ignored), so a start that fails half-way still asks the service to end
// that session.
//
// Thread rules: a session belongs to the connection record and is used by the
// holder of the record's lock, or by the driver of the connect under way
// without it (record_operation.h). Waits look at the interrupt's token
// between steps.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "base/log_buffer.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "connection/recovery.h"
#include "tun_client/tun_service.h"

namespace qm {

// Heartbeats are spaced this far apart once the core is ready, and by the
// shorter step before, while a connect waits for readiness.
inline constexpr std::chrono::seconds kTunHeartbeatReady{2};
inline constexpr std::chrono::milliseconds kTunHeartbeatStarting{100};
// Transport failures of heartbeats are tolerated this long after a reply.
inline constexpr std::chrono::seconds kTunReplyTolerance{10};

enum class TunPollKind { kRunning, kStopped, kFailed };
struct TunPoll {
  TunPollKind kind = TunPollKind::kRunning;
  std::string text;  // the stop's or the failure's text
  Error error;       // kFailed: the failure itself, which `text` writes
};

class TunSession final : public HostedCore {
 public:
  TunSession(std::shared_ptr<TunServiceClient> client, TunKey key, std::string id, std::shared_ptr<LogBuffer> logs,
             MonotonicTime now);
  ~TunSession() override;
  TunSession(const TunSession&) = delete;
  TunSession& operator=(const TunSession&) = delete;

  // poll_tun_core at the current time: nothing while the core runs, the
  // text once it has stopped, an error once the service has not answered
  // for kTunReplyTolerance.
  Result<std::optional<std::string>> poll_exit() override;

  // One heartbeat, unless the last attempt was too recent (then "running"
  // without a request).
  TunPoll poll(MonotonicTime now);
  // The same in two halves, for a caller that asks the service without the
  // record's lock: begin_heartbeat says whether one is due and records the
  // attempt; apply_heartbeat takes the reply (or the failed request).
  bool begin_heartbeat(MonotonicTime now);
  TunPoll apply_heartbeat(const Result<TunResponse>& reply, MonotonicTime now);

  const std::shared_ptr<TunServiceClient>& client() const { return client_; }
  const TunKey& key() const { return key_; }
  const std::string& id() const { return id_; }
  bool ready() const { return ready_; }
  bool protection_requested() const { return protection_requested_; }
  bool older_service() const { return older_service_; }
  void note_start_reply(const TunResponse& reply);

 private:
  std::shared_ptr<TunServiceClient> client_;
  TunKey key_;
  std::string id_;
  std::shared_ptr<LogBuffer> logs_;
  MonotonicTime last_reply_;
  std::optional<MonotonicTime> last_heartbeat_;
  bool ready_ = false;
  bool protection_requested_ = false;
  bool older_service_ = false;
};

// One heartbeat request of `session_id` with the short time-outs.
Result<TunResponse> request_heartbeat(TunServiceClient& client, const TunKey& key, const std::string& session_id);

// The hosted session in the slot, or null (empty slot, local child).
TunSession* hosted_session(const std::optional<CoreProcess>& core);

// Starts the core inside the service: key, "status" and the version check,
// "start" (once more after the older session went, on
// "native.tunSessionExists"), then one heartbeat. Errors: the key file's,
// the requests', "native.tunServiceOutdated", "native.tunCoreNotStarted"
// (not running), "native.tunServiceOperationIncomplete" (kill switch not
// confirmed), "native.connectCancelled", "native.tunSessionExists".
// The waits between requests block on `wake` (the record's signal), so a
// raised interrupt ends them at once; without one they only time out.
Result<CoreProcess> tun_session_start(std::shared_ptr<TunServiceClient> client, const std::filesystem::path& key_file,
                                      const Json& config, bool kill_switch, std::shared_ptr<LogBuffer> logs,
                                      std::stop_token interrupt, const WakeSignal* wake = nullptr);

// Until the service no longer runs a core: "status" every 500 ms for 18 s.
Status wait_tun_session_gone(TunServiceClient& client, const TunKey& key, std::stop_token interrupt,
                             const WakeSignal* wake = nullptr);

// Heartbeats until the hosted core is ready: 30 s ("native.tunCoreNotStarted"),
// or 3 s and no error for an older service.
Status wait_tun_core_ready(TunSession& session, std::stop_token interrupt, const WakeSignal* wake = nullptr);

// "stop" for the session; a failure is "native.tunStopUnconfirmed" {error}.
Status stop_tun_session(TunSession& session);
// "arm": the reply must show blocking and protection requested.
Status arm_tun_guard(TunSession& session);
// "finish_switch" (sent once more after a failed exchange): blocking and
// protection requested must equal `arm`.
Status finish_tun_service_switch(TunSession& session, bool arm);
// "release" at the end of a switch whose new core runs beside us: the reply
// must show neither blocking nor protection requested
// ("native.tunServiceOperationIncomplete"); the key file's and the
// request's errors (a reply's "error" included) are passed on.
Status lift_switch_block(TunServiceClient& client, const std::filesystem::path& key_file);
// Ends the traffic guard the service holds for the client and clears the
// record's guard flags. A failure clears only traffic_blocked and is logged
// ("log.tunGuardReleaseFailed"). Without a key file: nothing to release,
// unless the record thinks a guard is armed or a switch pending
// ("native.tunServiceNotInitialized").
Status release_tun_guard(ConnectionRecord& record);

}  // namespace qm
