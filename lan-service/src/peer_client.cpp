/*
 * Sends one HTTP request to a peer over plain TCP or TLS and returns the status, the body and, for
 * TLS, the fingerprint of the certificate presented. peer_request checks the address, prepares
 * TLS, connects and shakes hands, then exchange writes and reads on whichever stream resulted.
 * Network failures come back as kHttp errors, since as_tuple delivers error codes instead of
 * throwing.
 */
#include "lan-service/peer_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace qm::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Bounds the memory one answer can take; a body above 2 MiB makes the read fail.
constexpr std::size_t kMaxAnswer = 2 * 1024 * 1024;

std::unexpected<LanError> http_error(const std::string& text) { return lan_fail(LanErrorKind::kHttp, text); }

// Takes references, so the caller must keep stream and request alive until it completes, as
// awaiting it directly does.
template <class Stream>
asio::awaitable<LanResult<PeerResponse>> exchange(Stream& stream, const PeerRequest& request) {
  http::request<http::string_body> out{request.post ? http::verb::post : http::verb::get, request.target, 11};
  out.set(http::field::host, request.peer.text());
  out.set(http::field::user_agent, "quenmoor-lan");
  // A post names its content type even with an empty body; a get does so only when it carries one.
  if ((request.post || !request.body.empty()) && !request.content_type.empty()) {
    out.set(http::field::content_type, request.content_type);
  }
  out.body() = request.body;
  out.keep_alive(false);
  // Derives the length headers from the body, so it has to follow the body assignment.
  out.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return http_error(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return http_error(rec.message());
  PeerResponse response;
  response.status = parser.get().result_int();
  response.body = std::move(parser.get().body());
  co_return response;
}

}  // namespace

// The request is taken by value and lives in the coroutine frame, whatever the caller does with
// its own copy.
asio::awaitable<LanResult<PeerResponse>> peer_request(PeerRequest request) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Accepts IP literals only; no name lookup takes place.
  asio::ip::address address = asio::ip::make_address(request.peer.ip, ec);
  if (ec) co_return http_error("invalid peer address " + request.peer.ip);
  tcp::endpoint endpoint(address, request.peer.port);

  TlsContext tls;
  if (request.tls) {
    // Built before connecting, so a bad identity fails without any network traffic.
    LanResult<TlsContext> built = build_client_tls(request.expected_fingerprint, request.identity);
    if (!built) co_return std::unexpected(built.error());
    tls = std::move(*built);
  }

  beast::tcp_stream tcp_stream(executor);
  auto started = std::chrono::steady_clock::now();
  tcp_stream.expires_after(std::min(request.connect_timeout, request.deadline));
  auto [cec] = co_await tcp_stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return http_error(cec == beast::error::timeout ? "connection timed out" : cec.message());
  auto left = request.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started);
  // One timer covers handshake, write and read together: a 10 s deadline with 2 s spent connecting
  // leaves 8 s. The 1 ms floor keeps the duration positive when nothing is left.
  tcp_stream.expires_after(std::max(left, std::chrono::milliseconds(1)));

  if (!request.tls) co_return co_await exchange(tcp_stream, request);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    // A rejected certificate is reported as a pin mismatch only if a fingerprint was expected;
    // other failures keep their own text.
    long verify = SSL_get_verify_result(stream.native_handle());
    if (request.expected_fingerprint && verify == X509_V_ERR_CERT_REJECTED) {
      co_return http_error(std::string(kPinMismatchText));
    }
    co_return http_error(hec == beast::error::timeout ? "TLS handshake timed out" : hec.message());
  }
  std::optional<std::string> presented = peer_certificate_fingerprint(stream.native_handle());
  LanResult<PeerResponse> response = co_await exchange(stream, request);
  if (response) response->server_fingerprint = std::move(presented);
  beast::get_lowest_layer(stream).close();
  co_return response;
}

}  // namespace qm::lan
