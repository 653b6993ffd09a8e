#pragma once

// Delay probes: the latency of one node of a running probe session, measured
// with HEAD requests to a page that answers 204 without a body, through the
// node's inbound. A cold request pays for the whole path (inbound, node
// handshake, TCP and TLS to the page); a warm request on the same
// connection then shows the bare request time through the node.
//
// A probe is a coroutine on an I/O context: it waits for its node without
// holding a thread, so the kMaxDelayProbes allowed at once (the next
// answers "native.probeSlotsBusy" at once) share the context's one thread
// and none queues behind another, which would count its wait as delay. Each
// probe has its own HTTP client, so probes never share connections.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "net/async_http_client.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "probing/probe_session.h"

namespace qm::probing {

using Millis = std::chrono::milliseconds;

struct ProbeDelay {
  std::uint32_t delay = 0;       // the warm time when warmed, else the cold one
  std::uint32_t cold_delay = 0;
  bool warmed = false;
  Json to_json() const;  // {"delay","coldDelay","warmed"}
};

// A probe's whole time and the most its warm request may take: 6 s and 2 s
// for a direct node, 60 s and 10 s for one that detours through others.
struct DelayBudget {
  Millis budget;
  Millis warm_cap;
};
DelayBudget delay_budget(std::uint32_t hops);

// The time-out of check page k (0 or 1) with `remaining` of the budget
// left: half of it for the first page, all of it for the second, at least
// 1 ms.
Millis attempt_timeout(Millis remaining, int k);

// Whole milliseconds, held at 4,294,967,295, and 1 for anything under 1 ms
// (a 0 would read as "not measured").
std::uint32_t delay_millis(std::chrono::nanoseconds elapsed);

// The text a probe answers for a failed request: "native.probeTimedOut" for
// any time-out, else "native.probeFailed" {error: the innermost cause}.
std::string classify_probe_error(const http::Failure& failure);

// "native.probeHttpStatus" {status: "<code> <reason phrase>"}.
std::string probe_status_error(long status);

// Cold and warm requests to each check page in turn through `proxy`, within
// the budget; the first page's failure is the answer when both fail (or
// less than 0.5 s is left for the second). The whole measurement races a
// timer of the budget (and a little for the client's set-up): whatever
// happens to the requests, the answer comes in time, "native.probeTimedOut"
// when the timer wins. Runs on `client`'s executor.
boost::asio::awaitable<Result<ProbeDelay>> measure_latency(http::AsyncClient& client,
                                                           const std::array<std::string, 2>& pages,
                                                           const std::string& proxy, const std::string& ca_file,
                                                           DelayBudget budget);

// The command's body: looks the node up, takes a delay slot and measures on
// the caller's executor (one thread at a time; see AsyncClient). Ending the
// session aborts the requests in flight. Parsing the trusted certificates
// blocks: load endpoints.ca_file's (http::load_trust) elsewhere first.
// `session` and `tag` must outlive the probe.
// Errors: the lookup's, "native.probeSlotsBusy", measure_latency's.
boost::asio::awaitable<Result<ProbeDelay>> probe_node_delay(ProbeRegistry& probes, const Endpoints& endpoints,
                                                            std::string_view session, std::string_view tag);

}  // namespace qm::probing
