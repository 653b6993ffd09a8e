/*
 * Opens the connection for an outbound by first working out its chain of detours and then
 * recursing along it. The last hop makes the real TCP connection; on the way back each HTTP
 * upstream sends its CONNECT over the socket the hops behind it opened. dial ties this together
 * and lists the detours used. Failures travel back as keyed results and end the attempt at the
 * first one.
 */
#include "dialer.h"

#include <algorithm>

#include "http_head.h"

namespace qm::core {

namespace {

constexpr std::size_t kUpstreamHeadLimit = 16 * 1024;

// CONNECT over `socket`, opened to an upstream HTTP proxy, to `target`.
net::awaitable<Result<Dialed>> connect_through_upstream(tcp::socket socket, const HostPort& target) {
  std::string authority = format_host_port(target.host, target.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  // Sending the request and reading the answer each get kConnectLimit of their own, so a chain of
  // several upstreams may take longer than one limit in total.
  if (auto ec = co_await write_all(socket, request, kConnectLimit)) co_return fail("dial.failed", ec.message());
  BufferedStream stream(socket);
  auto head = co_await stream.read_head(kUpstreamHeadLimit, kConnectLimit);
  if (!head) co_return fail("dial.failed", "upstream: " + head.error().key);
  auto response = parse_response_head(*head);
  if (!response) co_return fail("dial.failed", "upstream answer unreadable");
  if (response->status < 200 || response->status > 299) {
    co_return fail("dial.failed", "upstream answered " + std::to_string(response->status));
  }
  // Bytes read past the end of the head already belong to the tunnel. They are handed on, since
  // they can no longer be read from the socket.
  std::string pending = std::move(stream.buffer());
  co_return Dialed{std::move(socket), std::move(pending), {}};
}

net::awaitable<Result<Dialed>> connect_last(const HostPort& target) {
  CO_ASSIGN_OR_RETURN(auto socket, co_await connect_loopback(target, kConnectLimit));
  co_return Dialed{std::move(socket), {}, {}};
}

// Opens a connection to `target` as hop `at` of `chain` would: through the
// hops after it, the last one connecting itself.
net::awaitable<Result<Dialed>> open_hop(const std::vector<const Outbound*>& chain, std::size_t at,
                                        const HostPort& target) {
  const Outbound& hop = *chain[at];
  if (hop.kind == OutboundKind::kBlock) co_return fail("dial.blocked", hop.tag);
  // The delay comes before the refusal, so an outbound with both knobs set fails only after
  // waiting.
  if (hop.knobs.delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(hop.knobs.delay_ms));
  if (hop.knobs.refuse) co_return fail("dial.refused", hop.tag);
  bool upstream = hop.kind == OutboundKind::kHttpUpstream;
  if (upstream && !hop.server) co_return fail("dial.failed", "upstream " + hop.tag + " has no server");
  // An upstream has to be reached first, so the hops after it aim at its server and not at the
  // target. With an upstream as hop 0 and a direct outbound as hop 1, hop 1 connects to the server
  // and hop 0 then asks it for the target.
  HostPort next = upstream ? HostPort{*hop.server, hop.server_port} : target;
  // dial has checked only the final target, so the address of each upstream is checked here.
  if (upstream && !loopback_address(next.host)) co_return fail("dial.notLoopback", "upstream " + next.host);
  // One co_await per branch, not a co_await of a conditional temporary:
  // g++ 12 miscompiles that (see send_text in stream_io.h).
  Result<Dialed> opened = fail("dial.failed", hop.tag);
  if (at + 1 < chain.size()) {
    opened = co_await open_hop(chain, at + 1, next);
  } else {
    opened = co_await connect_last(next);
  }
  if (!opened || !upstream) co_return opened;
  // Bytes that came before the CONNECT was sent cannot be part of its answer and would be mistaken
  // for the response head.
  if (!opened->pending.empty()) co_return fail("dial.failed", "upstream: bytes before the CONNECT");
  co_return co_await connect_through_upstream(std::move(opened->socket), target);
}

}  // namespace

net::awaitable<Result<tcp::socket>> connect_loopback(const HostPort& target, Clock::duration limit) {
  auto address = loopback_address(target.host);
  if (!address) co_return fail("dial.notLoopback", target.host);
  tcp::socket socket(co_await net::this_coro::executor);
  tcp::endpoint endpoint(*address, target.port);
  // An empty result means the limit passed first; otherwise it holds the error code of the
  // connect.
  auto result = co_await within(socket.async_connect(endpoint, use_tuple), limit);
  if (!result) co_return fail("dial.timeout", format_host_port(target.host, target.port));
  if (auto [ec] = *result; ec) co_return fail("dial.failed", ec.message());
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

Result<std::vector<const Outbound*>> detour_chain(const Router& router, const Outbound& leaf) {
  std::vector<const Outbound*> chain{&leaf};
  while (!chain.back()->detour.empty()) {
    const Outbound* next = router.resolve_leaf(chain.back()->detour);
    if (next == nullptr) return fail("dial.failed", "detour " + chain.back()->detour + " leads nowhere");
    // No outbound enters the chain twice, which also guarantees that the loop ends.
    if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
      return fail("dial.failed", "detour " + chain.back()->detour + " comes back to " + next->tag);
    }
    chain.push_back(next);
  }
  return chain;
}

net::awaitable<Result<Dialed>> dial(const Router& router, const Outbound& leaf, const HostPort& target) {
  // Tested first so that a block outbound reports "dial.blocked" even for a target off loopback.
  if (leaf.kind == OutboundKind::kBlock) co_return fail("dial.blocked", leaf.tag);
  // The rule that keeps every byte on this machine: decided before anything
  // is opened, whatever the outbound.
  if (!loopback_address(target.host)) co_return fail("dial.notLoopback", target.host);
  CO_ASSIGN_OR_RETURN(auto chain, detour_chain(router, leaf));
  CO_ASSIGN_OR_RETURN(auto dialed, co_await open_hop(chain, 0, target));
  // Starts at 1 because entry 0 is the leaf. It is filled in here because connect_through_upstream
  // returns a new Dialed with an empty list.
  for (std::size_t i = 1; i < chain.size(); ++i) dialed.through.push_back(chain[i]->tag);
  co_return dialed;
}

}  // namespace qm::core
