#include "dialer.h"

#include "http_head.h"

namespace qm::core {

namespace {

constexpr std::size_t kUpstreamHeadLimit = 16 * 1024;

// CONNECT through an upstream HTTP proxy that itself sits on loopback.
net::awaitable<Result<Dialed>> dial_through_upstream(const Outbound& leaf, const HostPort& target) {
  HostPort upstream{*leaf.server, leaf.server_port};
  if (!loopback_address(upstream.host)) co_return fail("dial.notLoopback", "upstream " + upstream.host);
  CO_ASSIGN_OR_RETURN(auto socket, co_await connect_loopback(upstream, kConnectLimit));
  std::string authority = format_host_port(target.host, target.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (auto ec = co_await write_all(socket, request, kConnectLimit)) co_return fail("dial.failed", ec.message());
  BufferedStream stream(socket);
  auto head = co_await stream.read_head(kUpstreamHeadLimit, kConnectLimit);
  if (!head) co_return fail("dial.failed", "upstream: " + head.error().key);
  auto response = parse_response_head(*head);
  if (!response) co_return fail("dial.failed", "upstream answer unreadable");
  if (response->status < 200 || response->status > 299) {
    co_return fail("dial.failed", "upstream answered " + std::to_string(response->status));
  }
  std::string pending = std::move(stream.buffer());
  co_return Dialed{std::move(socket), std::move(pending)};
}

}  // namespace

net::awaitable<Result<tcp::socket>> connect_loopback(const HostPort& target, Clock::duration limit) {
  auto address = loopback_address(target.host);
  if (!address) co_return fail("dial.notLoopback", target.host);
  tcp::socket socket(co_await net::this_coro::executor);
  tcp::endpoint endpoint(*address, target.port);
  auto result = co_await within(socket.async_connect(endpoint, use_tuple), limit);
  if (!result) co_return fail("dial.timeout", format_host_port(target.host, target.port));
  if (auto [ec] = *result; ec) co_return fail("dial.failed", ec.message());
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

net::awaitable<Result<Dialed>> dial(const Outbound& leaf, const HostPort& target) {
  if (leaf.kind == OutboundKind::kBlock) co_return fail("dial.blocked", leaf.tag);
  // The rule that keeps every byte on this machine: decided before anything
  // is opened, whatever the outbound.
  if (!loopback_address(target.host)) co_return fail("dial.notLoopback", target.host);
  if (leaf.knobs.delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(leaf.knobs.delay_ms));
  if (leaf.knobs.refuse) co_return fail("dial.refused", leaf.tag);
  if (leaf.kind == OutboundKind::kHttpUpstream) co_return co_await dial_through_upstream(leaf, target);
  CO_ASSIGN_OR_RETURN(auto socket, co_await connect_loopback(target, kConnectLimit));
  co_return Dialed{std::move(socket), {}};
}

}  // namespace qm::core
