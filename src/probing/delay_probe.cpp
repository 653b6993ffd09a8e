#include "probing/delay_probe.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/message_keys.h"
#include "base/messages.h"

namespace qm::probing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Millis kLeastSecondChance{500};

http::Request head_request(const std::string& url, const std::string& proxy, const std::string& ca_file,
                           Millis timeout) {
  http::Request request;
  request.method = "HEAD";
  request.url = url;
  request.proxy = proxy;
  request.ca_file = ca_file;
  request.timeout = timeout;
  return request;
}

Millis since(Clock::time_point start) { return std::chrono::duration_cast<Millis>(Clock::now() - start); }

}  // namespace

Json ProbeDelay::to_json() const { return {{"delay", delay}, {"coldDelay", cold_delay}, {"warmed", warmed}}; }

DelayBudget delay_budget(std::uint32_t hops) {
  if (hops <= 1) return {Millis(6'000), Millis(2'000)};
  return {Millis(60'000), Millis(10'000)};
}

Millis attempt_timeout(Millis remaining, int k) {
  Millis t = remaining / (2 - k);
  return std::max(t, Millis(1));
}

std::uint32_t delay_millis(std::chrono::nanoseconds elapsed) {
  auto ms = std::chrono::duration_cast<Millis>(elapsed).count();
  if (ms <= 0) return 1;
  if (ms >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

std::string classify_probe_error(const http::Failure& failure) {
  if (failure.timed_out) return keys::kProbeTimedOut;
  return message_with_values(keys::kProbeFailed, {{"error", Json(failure.cause)}});
}

std::string probe_status_error(long status) {
  return message_with_values(keys::kProbeHttpStatus, {{"status", Json(http::status_text(status))}});
}

Result<ProbeDelay> measure_latency(http::Client& client, const std::array<std::string, 2>& pages,
                                   const std::string& proxy, const std::string& ca_file, DelayBudget budget) {
  // Certificate parsing belongs to no node's delay.
  http::load_trust(ca_file);
  const auto start = Clock::now();
  std::optional<std::string> first_failure;
  for (int k = 0; k < 2; ++k) {
    Millis remaining = std::max(budget.budget - since(start), Millis(0));
    if (first_failure && remaining < kLeastSecondChance) break;
    Millis timeout = attempt_timeout(remaining, k);
    const auto cold_start = Clock::now();
    auto cold = client.perform(head_request(pages[k], proxy, ca_file, timeout));
    std::string failure;
    if (!cold) {
      failure = classify_probe_error(cold.error());
    } else if (cold->status != 204) {
      failure = probe_status_error(cold->status);
    } else {
      std::uint32_t cold_ms = delay_millis(Clock::now() - cold_start);
      Millis left = timeout - since(cold_start);
      if (left <= Millis(0)) return ProbeDelay{cold_ms, cold_ms, false};
      const auto warm_start = Clock::now();
      // The cold answer is complete, so its connection is back in the
      // client's pool and carries this request.
      auto warm = client.perform(head_request(pages[k], proxy, ca_file, std::min(left, budget.warm_cap)));
      // A warm request that had to open a connection of its own measured
      // a second cold path, not the bare request time.
      if (warm && warm->status == 204 && warm->new_connections == 0) {
        return ProbeDelay{delay_millis(Clock::now() - warm_start), cold_ms, true};
      }
      return ProbeDelay{cold_ms, cold_ms, false};
    }
    if (!first_failure) first_failure = std::move(failure);
  }
  return fail(*first_failure);
}

Result<ProbeDelay> probe_node_delay(ProbeRegistry& probes, const Endpoints& endpoints, std::string_view session,
                                    std::string_view tag) {
  ASSIGN_OR_RETURN(ProbeNode node, probes.lookup(session, tag));
  ASSIGN_OR_RETURN(ProbeSlot slot, probes.take_delay_slot());
  http::Client client;
  // A session that ends meanwhile kills the core, which cuts the requests
  // off; the abort makes that immediate even for a core that lingers.
  std::stop_callback abort_on_end(node.session->stop_token(), [&client] { client.abort(); });
  return measure_latency(client, endpoints.delay_check_urls, node.proxy_url(), endpoints.ca_file,
                         delay_budget(node.session->hops(tag)));
}

}  // namespace qm::probing
