/*
 * Asks one address whether it accepts TCP connections, or who it is. Both coroutines report an
 * unreachable peer through their result: tcp_reachable as false, ask_device_info as the error from
 * peer_request. The latter sends one request, then checks status, body and certificate fingerprint
 * in that order.
 */
#include "lan_discovery/scan.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/strings.h"
#include "lan_http/peer_client.h"

namespace qm::lan {

namespace asio = boost::asio;

asio::awaitable<bool> tcp_reachable(Endpoint address, std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return false;
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The limit must be set before the connect starts; when it runs out, the connect ends with an
  // error and the answer is false.
  stream.expires_after(timeout);
  auto [cec] = co_await stream.async_connect(asio::ip::tcp::endpoint(ip, address.port), asio::as_tuple(asio::use_awaitable));
  co_return !cec;
}

asio::awaitable<LanResult<ProbeAnswer>> ask_device_info(Endpoint address, ProbeContext context) {
  // An unspecified address names no peer, so this machine is asked instead, and the answer carries
  // the rewritten address.
  if (address.ip == "0.0.0.0" || address.ip == "::") address.ip = "127.0.0.1";
  PeerRequest request;
  request.peer = address;
  request.target = std::string(kInfoPath);
  request.tls = context.tls;
  request.identity = context.identity;
  request.connect_timeout = context.timings.peer_connect;
  request.deadline = context.timings.probe_deadline;
  LanResult<PeerResponse> response = co_await peer_request(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // Checked before the body is parsed, so an error page is reported by its status and not as
  // unreadable device info.
  if (response->status >= 400 && response->status <= 599) co_return status_fail(response->status);
  ReadResult<DeviceInfo> info = read_device_info(response->body, Trailing::kRefuse);
  if (!info) co_return lan_fail(LanErrorKind::kHttp, "unreadable device info: " + info.error.reason);
  // Over TLS the peer is who its certificate says, whatever it wrote.
  if (response->server_fingerprint) info.value->fingerprint = *response->server_fingerprint;
  co_return ProbeAnswer{std::move(*info.value), address};
}

}  // namespace qm::lan
