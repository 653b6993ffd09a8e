#include "probing/delay_probe.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stop_token>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/message_keys.h"
#include "base/messages.h"

namespace qm::probing {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr Millis kLeastSecondChance{500};
// Beyond the budget, for setting up the client and the requests: the
// measurement's own time-outs end it well within this.
constexpr Millis kSetUpAllowance{1'000};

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
  // The reason in the user's language; libcurl's own words only as the
  // details line under it.
  return message_with_values(keys::kProbeFailed, {{"error", Json(http::transport_failure_key(failure))},
                                                  {"detail", Json{{"literal", failure.cause}}}});
}

std::string probe_status_error(long status) {
  return message_with_values(keys::kProbeHttpStatus, {{"status", Json(http::status_text(status))}});
}

namespace {

// The pages in turn, each request bounded by its own time-out.
asio::awaitable<Result<ProbeDelay>> measure_pages(http::AsyncClient& client, const std::array<std::string, 2>& pages,
                                                  const std::string& proxy, const std::string& ca_file,
                                                  DelayBudget budget) {
  const auto start = Clock::now();
  std::optional<std::string> first_failure;
  for (int k = 0; k < 2; ++k) {
    Millis remaining = std::max(budget.budget - since(start), Millis(0));
    if (first_failure && remaining < kLeastSecondChance) break;
    Millis timeout = attempt_timeout(remaining, k);
    const auto cold_start = Clock::now();
    http::Request cold_request = head_request(pages[k], proxy, ca_file, timeout);
    http::Outcome cold = co_await client.perform(std::move(cold_request));
    std::string failure;
    if (!cold) {
      failure = classify_probe_error(cold.error());
    } else if (cold->status != 204) {
      failure = probe_status_error(cold->status);
    } else {
      std::uint32_t cold_ms = delay_millis(Clock::now() - cold_start);
      Millis left = timeout - since(cold_start);
      if (left <= Millis(0)) co_return ProbeDelay{cold_ms, cold_ms, false};
      const auto warm_start = Clock::now();
      // The cold answer is complete, so its connection is back in the
      // client's pool and carries this request.
      http::Request warm_request = head_request(pages[k], proxy, ca_file, std::min(left, budget.warm_cap));
      http::Outcome warm = co_await client.perform(std::move(warm_request));
      // A warm request that had to open a connection of its own measured
      // a second cold path, not the bare request time.
      if (warm && warm->status == 204 && warm->new_connections == 0) {
        co_return ProbeDelay{delay_millis(Clock::now() - warm_start), cold_ms, true};
      }
      co_return ProbeDelay{cold_ms, cold_ms, false};
    }
    if (!first_failure) first_failure = std::move(failure);
  }
  co_return fail(*first_failure);
}

}  // namespace

asio::awaitable<Result<ProbeDelay>> measure_latency(http::AsyncClient& client, const std::array<std::string, 2>& pages,
                                                    const std::string& proxy, const std::string& ca_file,
                                                    DelayBudget budget) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, budget.budget + kSetUpAllowance);
  auto measured = measure_pages(client, pages, proxy, ca_file, budget);
  auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  std::variant<Result<ProbeDelay>, std::tuple<boost::system::error_code>> first =
      co_await (std::move(measured) || std::move(expired));
  // The losing measurement was cancelled, which dropped its request.
  if (first.index() == 1) co_return fail(keys::kProbeTimedOut);
  co_return std::get<0>(std::move(first));
}

asio::awaitable<Result<ProbeDelay>> probe_node_delay(ProbeRegistry& probes, const Endpoints& endpoints,
                                                     std::string_view session, std::string_view tag) {
  // Held on the heap: the lookup's answer holds strings, which a coroutine
  // frame of g++ 12 must not be initialised with by value.
  auto node = std::make_unique<Result<ProbeNode>>(probes.lookup(session, tag));
  if (!*node) co_return fail(std::move(*node).error());
  auto slot = std::make_unique<Result<ProbeSlot>>(probes.take_delay_slot());
  if (!*slot) co_return fail(std::move(*slot).error());
  http::AsyncClient client(co_await asio::this_coro::executor);
  const ProbeNode& taken = **node;
  // A session that ends meanwhile kills the core, which cuts the requests
  // off; the abort makes that immediate even for a core that lingers.
  std::stop_callback abort_on_end(taken.session->stop_token(), [&client] { client.abort(); });
  std::string proxy = taken.proxy_url();
  co_return co_await measure_latency(client, endpoints.delay_check_urls, proxy, endpoints.ca_file,
                                     delay_budget(taken.session->hops(tag)));
}

}  // namespace qm::probing
