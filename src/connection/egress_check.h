#pragma once

// The egress check after the core accepts connections: four HTTPS check
// pages fetched through the local proxy, raced; one 2xx answer confirms that
// traffic leaves through the core. The check is advisory: an unconfirmed
// egress is an outcome (a reason text), not an error. What fails the connect
// is a cancel, a core that ended, or a proxy port that stopped answering.
//
// Threads: the check runs as a task of the record's task group
// (ConnectionDeps::tasks). It owns copies of everything it uses (port,
// addresses, CA file) and shares only the hand-over channel. The wait runs
// on the connect's thread without the record's lock and blocks on the
// record's wake signal, which the outcome, a raised interrupt and the core's exit
// notify; it looks again at least every 200 ms (a hosted core's exit, and
// a stop of a token that no signal watches). When it ends without the
// outcome it stops the task, which drops its requests at once, and the
// group joins it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "connection/connection_record.h"
#include "net/endpoints.h"
#include "platform/tcp.h"

namespace qm {

inline constexpr std::chrono::seconds kEgressRaceLimit{4};
inline constexpr std::chrono::seconds kEgressWaitLimit{5};
inline constexpr std::chrono::milliseconds kEgressWaitSlice{200};

// Absent: confirmed. Present: why the egress is unconfirmed.
using EgressOutcome = std::optional<std::string>;

struct EgressTargets {
  // Two 204 pages (pair A), then two captive-portal success pages (pair B).
  std::array<std::string, 4> urls;
  std::string ca_file;  // added to the system's trust store; empty: none
  std::chrono::milliseconds race_limit = kEgressRaceLimit;
  // How long the connect waits for the race's outcome.
  std::chrono::milliseconds wait_limit = kEgressWaitLimit;
};

EgressTargets egress_targets(const Endpoints& endpoints);

// One outcome from the check thread to the waiting one. Sending or closing
// notifies `wake` (the record's signal, or one of the channel's own).
class EgressChannel {
 public:
  explicit EgressChannel(std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>()) : wake_(std::move(wake)) {}
  void send(EgressOutcome outcome);
  // Marks the channel closed without an outcome (the thread gave up).
  void close();
  enum class Receive { kOutcome, kClosed, kNothing };
  // Without waiting; on kOutcome `out` holds it.
  Receive receive(EgressOutcome& out);
  const WakeSignal& wake() const { return *wake_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<WakeSignal> wake_;
  std::optional<EgressOutcome> outcome_;
  bool closed_ = false;
};

// A check started as a task of the record's group, waited for later, so the
// connect can do what does not depend on the answer in between.
class PendingEgressCheck {
 public:
  PendingEgressCheck() = default;
  PendingEgressCheck(PendingEgressCheck&&) = default;
  PendingEgressCheck& operator=(PendingEgressCheck&&) = delete;
  // A check nobody waits for any more (the connect failed first) is
  // stopped; the group joins it.
  ~PendingEgressCheck() {
    if (task_) task_->request_stop();
  }

  // Waits for the answer (targets.wait_limit from the wait's start),
  // watching the core slot and the interrupt, then stops the task.
  // Errors: "native.connectCancelled", "native.coreStartFailed" {status},
  // "native.coreListenTimeout" {port, seconds: 0}, or the core query's text.
  // The record's form watches the record's slot and interrupt.
  Result<EgressOutcome> wait(std::optional<CoreProcess>& core, std::stop_token interrupt);
  Result<EgressOutcome> wait(ConnectionRecord& record);

 private:
  friend PendingEgressCheck start_core_egress(ConnectionRecord& record, std::uint16_t proxy_port, const EgressTargets& targets);
  std::shared_ptr<EgressChannel> channel_;
  std::optional<std::stop_source> task_;
  std::uint16_t proxy_port_ = 0;
  std::chrono::milliseconds wait_limit_{};
};

PendingEgressCheck start_core_egress(ConnectionRecord& record, std::uint16_t proxy_port, const EgressTargets& targets);

// start_core_egress and its wait at once.
Result<EgressOutcome> verify_core_egress(ConnectionRecord& record, std::uint16_t proxy_port, const EgressTargets& targets);

// The wait of verify_core_egress, for a channel fed elsewhere.
Result<EgressOutcome> wait_egress_result(EgressChannel& channel, const platform::SocketAddress& address,
                                         std::chrono::nanoseconds limit, std::optional<CoreProcess>& core,
                                         std::stop_token interrupt);

// The four probes through the HTTP proxy at 127.0.0.1:`proxy_port` (by
// CONNECT, whatever the environment's NO_PROXY says), raced until one
// answers 2xx or `targets.race_limit` passes. Outcome: absent on success;
// "native.proxyEgressTimeout" at the deadline or on a stop; else the four
// failure texts in target order, joined by "; " (a status answer is the
// message "native.probeHttpStatus" {status: "302 Found"}; redirects are not
// followed). Blocks the calling thread.
EgressOutcome verify_proxy_egress(std::uint16_t proxy_port, const EgressTargets& targets,
                                  std::stop_token stop = {});

}  // namespace qm
