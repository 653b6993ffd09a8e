#include "connection/egress_check.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/core_process.h"
#include "net/http_client.h"
#include "net/local_proxy_url.h"
#include "platform/thread_name.h"

namespace qm {

namespace {

constexpr std::string_view kEgressTimeout = keys::kProxyEgressTimeout;

// A probe's failure text: the client's text for no answer, the status
// message for an answer that is not 2xx.
std::string probe_failure(const http::Outcome& outcome) {
  if (!outcome) return outcome.error().text;
  return message_with_values(keys::kProbeHttpStatus,
                             {{"status", detail_from_int(static_cast<int>(outcome->status))}});
}

bool is_success(const http::Response& response) { return response.status >= 200 && response.status <= 299; }

}  // namespace

EgressTargets egress_targets(const Endpoints& endpoints) {
  EgressTargets targets;
  targets.urls = endpoints.egress_check_urls;
  targets.ca_file = endpoints.ca_file;
  return targets;
}

void EgressChannel::send(EgressOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_ || closed_) return;
    outcome_ = std::move(outcome);
  }
  wake_->notify();
}

void EgressChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->notify();
}

EgressChannel::Receive EgressChannel::receive(EgressOutcome& out) {
  std::lock_guard lock(mutex_);
  if (outcome_) {
    out = *outcome_;
    return Receive::kOutcome;
  }
  return closed_ ? Receive::kClosed : Receive::kNothing;
}

EgressOutcome verify_proxy_egress(std::uint16_t proxy_port, const EgressTargets& targets, std::stop_token stop) {
  std::vector<http::Request> probes;
  for (const std::string& url : targets.urls) {
    http::Request probe;
    probe.url = url;
    probe.proxy = local_proxy_url(proxy_port);
    probe.tunnel = true;
    probe.timeout = targets.race_limit;
    probe.ca_file = targets.ca_file;
    // Only the status counts; the body is not read.
    probe.body_limit = 0;
    probes.push_back(std::move(probe));
  }
  http::RaceResult race = http::race(probes, is_success, std::move(stop));
  if (race.winner) return std::nullopt;
  if (race.timed_out || race.stopped) return std::string(kEgressTimeout);
  std::string joined;
  for (const std::optional<http::Outcome>& outcome : race.outcomes) {
    if (!joined.empty()) joined += "; ";
    if (outcome) joined += probe_failure(*outcome);
  }
  return joined;
}

Result<EgressOutcome> wait_egress_result(EgressChannel& channel, const platform::SocketAddress& address,
                                         std::chrono::nanoseconds limit, std::optional<CoreProcess>& core,
                                         std::stop_token interrupt) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  EgressOutcome outcome;
  for (;;) {
    // Read before looking, so a change during the look ends the wait below.
    std::uint64_t seen = channel.wake().generation();
    RETURN_IF_ERROR(check_core_starting(core, interrupt));
    EgressChannel::Receive got = channel.receive(outcome);
    if (got == EgressChannel::Receive::kOutcome) break;
    auto now = std::chrono::steady_clock::now();
    if (got == EgressChannel::Receive::kClosed || now >= deadline) {
      outcome = std::string(kEgressTimeout);
      break;
    }
    (void)channel.wake().wait_until(seen, std::min(deadline, now + kEgressWaitSlice));
  }
  // The answer only counts if the core still serves the port it came through.
  RETURN_IF_ERROR(check_core_starting(core, interrupt));
  ASSIGN_OR_RETURN(bool accepted, platform::tcp_accepts(address, kCorePortProbeStep));
  if (!accepted) {
    return fail_with(keys::kCoreListenTimeout, {{"port", Json(address.port)}, {"seconds", Json(0)}});
  }
  return outcome;
}

PendingEgressCheck start_core_egress(ConnectionRecord& record, std::uint16_t proxy_port, const EgressTargets& targets) {
  auto channel = std::make_shared<EgressChannel>(record.wake);
  // The task gets copies and the channel only.
  Result<std::stop_source> task = record.deps.tasks->start([channel, proxy_port, targets](std::stop_token stop) {
    platform::name_this_thread("qm-egress-check");
    struct CloseOnExit {
      EgressChannel& channel;
      ~CloseOnExit() { channel.close(); }
    } closer{*channel};
    channel->send(verify_proxy_egress(proxy_port, targets, std::move(stop)));
  });
  if (!task) {
    // Without a check the egress stays unconfirmed; the core itself is
    // still judged by the wait below.
    channel->send("egress check task: " + task.error().text());
  }
  PendingEgressCheck pending;
  pending.channel_ = std::move(channel);
  if (task) pending.task_ = std::move(*task);
  pending.proxy_port_ = proxy_port;
  pending.wait_limit_ = targets.wait_limit;
  return pending;
}

Result<EgressOutcome> PendingEgressCheck::wait(ConnectionRecord& record) { return wait(record.process, record.interrupt.token()); }

Result<EgressOutcome> PendingEgressCheck::wait(std::optional<CoreProcess>& core, std::stop_token interrupt) {
  Result<EgressOutcome> outcome = wait_egress_result(*channel_, platform::SocketAddress{"127.0.0.1", proxy_port_},
                                                     wait_limit_, core, std::move(interrupt));
  // An outcome that came too late, or a wait that gave up, leaves nothing
  // for the task to do.
  if (task_) task_->request_stop();
  return outcome;
}

Result<EgressOutcome> verify_core_egress(ConnectionRecord& record, std::uint16_t proxy_port, const EgressTargets& targets) {
  return start_core_egress(record, proxy_port, targets).wait(record);
}

}  // namespace qm
