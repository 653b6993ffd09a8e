/*
 * Speaks HTTP/1.1 as a client to one peer over a single TCP connection, plain or TLS. Opening
 * connects and handshakes within one deadline and yields an object that carries requests and file
 * uploads one after another. Both kinds of exchange share two flags: one tells whether the
 * connection may carry another request, the other whether a request is unfinished, which decides
 * how the destructor closes the socket. Exchanges must not overlap, because they use the same
 * stream, read buffer and timer.
 */
#include "lan_service/peer_connection.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace qm::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Limit for an answer's body, 2,097,152 bytes. A longer one fails the read, which also ends the
// use of the connection.
constexpr std::size_t kMaxAnswer = 2 * 1024 * 1024;

std::unexpected<LanError> http_error(const std::string& text) { return lan_fail(LanErrorKind::kHttp, text); }

// Beast reports an expired stream timer as its own error code, which gets a plain text here; other
// errors keep their system message.
std::string failure_text(const boost::system::error_code& ec) {
  return ec == beast::error::timeout ? "request timed out" : ec.message();
}

// Sets no timer of its own: the caller must have armed the stream first. The buffer comes from the
// connection because a read may take in bytes beyond this answer, and the next read needs them.
template <class Stream>
asio::awaitable<LanResult<PeerResponse>> read_answer(Stream& stream, beast::flat_buffer& buffer, bool& usable) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // After a failed read it is unknown where the next answer would begin, so no further request
    // may use this stream.
    usable = false;
    co_return http_error(failure_text(ec));
  }
  // The peer may decline to keep the connection. This answer is still good; only the next request
  // is refused.
  if (!parser.get().keep_alive()) usable = false;
  PeerResponse response;
  response.status = parser.get().result_int();
  response.body = std::move(parser.get().body());
  co_return response;
}

template <class Stream>
asio::awaitable<LanResult<PeerResponse>> exchange(Stream& stream, beast::flat_buffer& buffer, bool& usable,
                                                  http::request<http::string_body> out) {
  // Fills in Content-Length from the body, so the body must be set before this point.
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    usable = false;
    co_return http_error(failure_text(ec));
  }
  co_return co_await read_answer(stream, buffer, usable);
}

// Sends the header, then the file range in pieces, and reads the answer only after the last piece.
// The body must name a piece size above zero, as an empty buffer would make the first read look
// like the end of the file.
template <class Stream>
asio::awaitable<LanResult<PeerResponse>> stream_file(Stream& stream, beast::flat_buffer& buffer, bool& usable,
                                                     http::request<http::empty_body> head, FileBody body,
                                                     std::chrono::milliseconds idle,
                                                     std::chrono::milliseconds answer_wait) {
  // The timer belongs to the TCP stream beneath TLS, so arming it there bounds encrypted and plain
  // traffic alike.
  auto& lowest = beast::get_lowest_layer(stream);
  // The header type carries no body, so the length is declared by hand and exactly that many bytes
  // must follow.
  head.content_length(body.length);
  http::request_serializer<http::empty_body> serializer(head);
  lowest.expires_after(idle);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    usable = false;
    co_return http_error(failure_text(hec));
  }
  // A short file gets a buffer of its own length: 10 bytes with a piece size of 64 gives 10. An
  // empty file gets one byte and skips the loop.
  std::vector<char> piece(std::min<std::uint64_t>(body.piece, std::max<std::uint64_t>(body.length, 1)));
  std::uint64_t position = body.offset;
  std::uint64_t left = body.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    // Reads at an explicit offset, leaving the descriptor's own position alone. A short read is
    // fine, since the counters below advance by what was read. For 150 bytes in pieces of 64, full
    // reads give 64, 64 and 22.
    ssize_t got = ::pread(body.fd, piece.data(), want, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank or cannot be read: the declared length cannot be
      // kept, so the connection is finished.
      usable = false;
      co_return lan_fail(LanErrorKind::kIo, got == 0 ? "file ended early" : "file read failed");
    }
    // Armed anew for each piece, so the limit applies to a stalled write and not to the whole
    // upload, which may take as long as it keeps moving.
    lowest.expires_after(idle);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) {
      usable = false;
      co_return http_error(failure_text(wec));
    }
    position += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  // The peer may need longer to finish with the file than to take a piece, so the wait for its
  // answer has a limit of its own.
  lowest.expires_after(answer_wait);
  co_return co_await read_answer(stream, buffer, usable);
}

}  // namespace

// After a successful open exactly one of the two streams is set, which lowest() relies on. The
// buffer lasts as long as the connection, across its requests.
struct PeerConnection::Streams {
  TlsContext tls;  // outlives the stream that uses it
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

PeerConnection::PeerConnection(std::unique_ptr<Streams> streams, std::string host)
    : streams_(std::move(streams)), host_(std::move(host)) {}

PeerConnection::~PeerConnection() {
  boost::system::error_code ignored;
  auto& socket = streams_->lowest().socket();
  if (exchanging_) {
    // Given up mid-request (paused, cancelled, stopped, failed): reset, so
    // the bytes still queued here are dropped rather than delivered and
    // the peer learns at once that the request is abandoned.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket.close(ignored);
}

asio::awaitable<LanResult<std::unique_ptr<PeerConnection>>> PeerConnection::open(PeerTarget target,
                                                                                std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Takes numeric addresses only; a host name fails here, as nothing is looked up.
  asio::ip::address address = asio::ip::make_address(target.peer.ip, ec);
  if (ec) co_return http_error("invalid peer address " + target.peer.ip);
  tcp::endpoint endpoint(address, target.peer.port);

  auto streams = std::make_unique<Streams>();
  if (target.tls) {
    LanResult<TlsContext> built = build_client_tls(target.expected_fingerprint, target.identity);
    if (!built) co_return std::unexpected(built.error());
    // The context must be in its final place before the TLS stream is built on it below.
    streams->tls = std::move(*built);
  }
  beast::tcp_stream tcp_stream(executor);
  auto started = std::chrono::steady_clock::now();
  tcp_stream.expires_after(std::min(target.connect_timeout, deadline));
  auto [cec] = co_await tcp_stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return http_error(cec == beast::error::timeout ? "connection timed out" : cec.message());
  // Header and file pieces go out as separate writes, which should not wait for one another. A
  // failure here is ignored, as it costs only speed.
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  std::optional<std::string> presented;
  if (target.tls) {
    auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started);
    // The handshake gets what connecting left over: 5000 ms with 1500 spent leaves 3500. If
    // nothing is left, 1 ms remains and the handshake ends as a timeout.
    tcp_stream.expires_after(std::max(left, std::chrono::milliseconds(1)));
    streams->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(tcp_stream), *streams->tls);
    auto [hec] =
        co_await streams->secure->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      // A certificate rejected while a fingerprint was expected is reported with a fixed text, so
      // callers can tell it from other handshake failures.
      long verify = SSL_get_verify_result(streams->secure->native_handle());
      if (target.expected_fingerprint && verify == X509_V_ERR_CERT_REJECTED) {
        co_return http_error(std::string(kPinMismatchText));
      }
      co_return http_error(hec == beast::error::timeout ? "TLS handshake timed out" : hec.message());
    }
    presented = peer_certificate_fingerprint(streams->secure->native_handle());
  } else {
    streams->plain = std::make_unique<beast::tcp_stream>(std::move(tcp_stream));
  }
  std::unique_ptr<PeerConnection> connection(new PeerConnection(std::move(streams), target.peer.text()));
  connection->server_fingerprint_ = std::move(presented);
  co_return connection;
}

// One deadline covers both sending and the whole answer. The strings are copied before the first
// suspension, but the coroutine starts only when awaited, so they must live until then.
asio::awaitable<LanResult<PeerResponse>> PeerConnection::request(bool post, const std::string& target,
                                                                 const std::string& body,
                                                                 const std::string& content_type,
                                                                 std::chrono::milliseconds deadline, bool keep_alive) {
  if (!usable_) co_return http_error("connection closed");
  http::request<http::string_body> out{post ? http::verb::post : http::verb::get, target, 11};
  out.set(http::field::host, host_);
  out.set(http::field::user_agent, "quenmoor-lan");
  if ((post || !body.empty()) && !content_type.empty()) out.set(http::field::content_type, content_type);
  out.body() = body;
  out.keep_alive(keep_alive);
  // Cleared before sending, so whatever the outcome, a later call gets "connection closed".
  if (!keep_alive) usable_ = false;
  streams_->lowest().expires_after(deadline);
  // Set before the first wait: if the coroutine is destroyed while suspended, the flag stays set
  // and the destructor resets the connection.
  exchanging_ = true;
  // Not a conditional expression: the compiler mishandles co_await inside one.
  LanResult<PeerResponse> answer = lan_fail(LanErrorKind::kHttp);
  if (streams_->secure) {
    answer = co_await exchange(*streams_->secure, streams_->buffer, usable_, std::move(out));
  } else {
    answer = co_await exchange(*streams_->plain, streams_->buffer, usable_, std::move(out));
  }
  // An answer with any HTTP status, a 403 too, counts as a finished exchange. Only a failed one
  // leaves the flag set.
  exchanging_ = !answer;
  if (answer) answer->server_fingerprint = server_fingerprint_;
  co_return answer;
}

// Has no overall deadline; the limits are per piece and for the answer. The file descriptor must
// stay open until the upload ends.
asio::awaitable<LanResult<PeerResponse>> PeerConnection::upload(const std::string& target, FileBody body,
                                                                std::chrono::milliseconds idle,
                                                                std::chrono::milliseconds answer_wait) {
  if (!usable_) co_return http_error("connection closed");
  http::request<http::empty_body> head{http::verb::post, target, 11};
  head.set(http::field::host, host_);
  head.set(http::field::user_agent, "quenmoor-lan");
  head.keep_alive(true);
  exchanging_ = true;
  LanResult<PeerResponse> answer = lan_fail(LanErrorKind::kHttp);
  if (streams_->secure) {
    answer = co_await stream_file(*streams_->secure, streams_->buffer, usable_, std::move(head), body, idle, answer_wait);
  } else {
    answer = co_await stream_file(*streams_->plain, streams_->buffer, usable_, std::move(head), body, idle, answer_wait);
  }
  exchanging_ = !answer;
  if (answer) answer->server_fingerprint = server_fingerprint_;
  co_return answer;
}

}  // namespace qm::lan
