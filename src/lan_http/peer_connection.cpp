#include "lan_http/peer_connection.h"

#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <type_traits>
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
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/run_on.h"
#include "lan_http/peer_failure.h"

namespace qm::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxAnswer = 2 * 1024 * 1024;
// How much of a sent file one read on the blocking executor takes.
constexpr std::size_t kReadBlock = 1024 * 1024;

std::unexpected<LanError> http_error(const std::string& text) { return lan_fail(LanErrorKind::kHttp, text); }

// A transport failure after the connection was set up.
std::unexpected<LanError> exchange_error(const boost::system::error_code& ec) {
  return peer_fail(transport_failure(PeerStep::kExchange, ec),
                   ec == beast::error::timeout ? "request timed out" : ec.message());
}

template <class Stream>
asio::awaitable<LanResult<PeerResponse>> read_answer(Stream& stream, beast::flat_buffer& buffer, bool& usable) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    usable = false;
    co_return exchange_error(ec);
  }
  if (!parser.get().keep_alive()) usable = false;
  PeerResponse response;
  response.status = parser.get().result_int();
  response.body = std::move(parser.get().body());
  co_return response;
}

template <class Stream>
asio::awaitable<LanResult<PeerResponse>> exchange(Stream& stream, beast::flat_buffer& buffer, bool& usable,
                                                  http::request<http::string_body> out) {
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    usable = false;
    co_return exchange_error(ec);
  }
  co_return co_await read_answer(stream, buffer, usable);
}

// A BIO that appends what OpenSSL writes to a string: the TLS records of a
// whole piece of a file are made in one go and leave in one socket write.
int record_sink_write(BIO* bio, const char* data, int size) {
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(size));
  return size;
}

long record_sink_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* record_sink_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenmoor TLS record sink");
    if (m) {
      BIO_meth_set_write(m, record_sink_write);
      BIO_meth_set_ctrl(m, record_sink_ctrl);
    }
    return m;
  }();
  return method;
}

// While it lives, the records the connection's TLS session writes land in
// `out` instead of the stream's own 17 KiB buffer, which would send each
// 16 KiB record by itself (one write and one trip through the stream's
// machinery per record). REQUIRES: no output of the stream is pending,
// which holds between its completed writes.
class RecordCapture {
 public:
  RecordCapture(SSL* ssl, std::string& out) : ssl_(ssl), original_(SSL_get_wbio(ssl)) {
    BIO* sink = record_sink_method() ? BIO_new(record_sink_method()) : nullptr;
    if (!sink || !original_ || BIO_up_ref(original_) != 1) {
      if (sink) BIO_free(sink);
      original_ = nullptr;
      return;
    }
    BIO_set_data(sink, &out);
    BIO_set_init(sink, 1);
    SSL_set0_wbio(ssl_, sink);  // drops the session's own reference to the original
  }
  ~RecordCapture() {
    if (original_) SSL_set0_wbio(ssl_, original_);  // hands our reference back
  }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;
  bool active() const { return original_ != nullptr; }

 private:
  SSL* ssl_;
  BIO* original_;
};

// `records` becomes the TLS records of `plain`. Errors: kHttp when the
// session refuses to write.
LanStatus seal_records(SSL* ssl, const char* plain, std::size_t size, std::string& records) {
  records.clear();
  RecordCapture capture(ssl, records);
  if (!capture.active()) return http_error("TLS record buffer unavailable");
  for (std::size_t done = 0; done < size;) {
    int n = SSL_write(ssl, plain + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
    if (n <= 0) {
      char text[256] = "TLS write failed";
      if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
      ERR_clear_error();
      return http_error(text);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The next piece of the file into `piece`; errors end the connection, since
// the declared length can no longer be kept (the file shrank or cannot be
// read).
LanResult<std::size_t> read_piece(const FileBody& body, std::uint64_t position, std::uint64_t left,
                                  std::vector<char>& piece) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
  while (true) {
    ssize_t got = ::pread(body.fd, piece.data(), want, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return lan_fail(LanErrorKind::kIo, got == 0 ? "file ended early" : "file read failed");
    return static_cast<std::size_t>(got);
  }
}

template <class Stream>
asio::awaitable<LanResult<PeerResponse>> stream_file(Stream& stream, beast::flat_buffer& buffer, bool& usable,
                                                     http::request<http::empty_body> head, FileBody body,
                                                     std::chrono::milliseconds idle,
                                                     std::chrono::milliseconds answer_wait) {
  auto& lowest = beast::get_lowest_layer(stream);
  head.content_length(body.length);
  http::request_serializer<http::empty_body> serializer(head);
  lowest.expires_after(idle);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    usable = false;
    co_return exchange_error(hec);
  }
  // The file is read a block at a time (on the blocking executor when
  // there is one: one hop per block, never one per piece) and sent a piece
  // at a time.
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(body.piece, std::max<std::uint64_t>(body.length, 1)));
  std::vector<char> block(body.blocking ? std::min<std::uint64_t>(std::max(piece, kReadBlock), body.length) : piece);
  std::string records;
  std::uint64_t position = body.offset;
  std::uint64_t left = body.length;
  while (left > 0) {
    LanResult<std::size_t> got = 0;
    if (body.blocking) {
      got = co_await run_on(body.blocking, [&] { return read_piece(body, position, left, block); });
    } else {
      got = read_piece(body, position, left, block);
    }
    if (!got) {
      usable = false;
      co_return std::unexpected(got.error());
    }
    for (std::size_t sent = 0; sent < *got;) {
      const char* data = block.data() + sent;
      const std::size_t n = std::min(piece, *got - sent);
      lowest.expires_after(idle);
      boost::system::error_code wec;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        std::tie(wec, std::ignore) =
            co_await asio::async_write(stream, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      } else {
        // Sealed here and written below the TLS layer: the stream's own
        // write would send one record per socket write.
        if (LanStatus sealed = seal_records(stream.native_handle(), data, n, records); !sealed) {
          usable = false;
          co_return std::unexpected(sealed.error());
        }
        std::tie(wec, std::ignore) =
            co_await asio::async_write(lowest, asio::buffer(records), asio::as_tuple(asio::use_awaitable));
      }
      if (wec) {
        usable = false;
        co_return exchange_error(wec);
      }
      sent += n;
    }
    position += *got;
    left -= *got;
  }
  lowest.expires_after(answer_wait);
  co_return co_await read_answer(stream, buffer, usable);
}

}  // namespace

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
  asio::ip::address address = asio::ip::make_address(target.peer.ip, ec);
  if (ec) co_return http_error("invalid peer address " + target.peer.ip);
  tcp::endpoint endpoint(address, target.peer.port);

  auto streams = std::make_unique<Streams>();
  if (target.tls) {
    LanResult<TlsContext> built = build_client_tls(target.expected_fingerprint, target.identity);
    if (!built) co_return std::unexpected(built.error());
    streams->tls = std::move(*built);
  }
  beast::tcp_stream tcp_stream(executor);
  auto started = std::chrono::steady_clock::now();
  tcp_stream.expires_after(std::min(target.connect_timeout, deadline));
  auto [cec] = co_await tcp_stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return peer_fail(transport_failure(PeerStep::kConnect, cec),
                        cec == beast::error::timeout ? "connection timed out" : cec.message());
  }
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  std::optional<std::string> presented;
  if (target.tls) {
    auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started);
    tcp_stream.expires_after(std::max(left, std::chrono::milliseconds(1)));
    streams->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(tcp_stream), *streams->tls);
    auto [hec] =
        co_await streams->secure->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      long verify = SSL_get_verify_result(streams->secure->native_handle());
      if (target.expected_fingerprint && verify == X509_V_ERR_CERT_REJECTED) {
        co_return peer_fail(PeerFailure::kSecureChannel, std::string(kPinMismatchText));
      }
      co_return peer_fail(transport_failure(PeerStep::kHandshake, hec),
                          hec == beast::error::timeout ? "TLS handshake timed out" : hec.message());
    }
    presented = peer_certificate_fingerprint(streams->secure->native_handle());
  } else {
    streams->plain = std::make_unique<beast::tcp_stream>(std::move(tcp_stream));
  }
  std::unique_ptr<PeerConnection> connection(new PeerConnection(std::move(streams), target.peer.text()));
  connection->server_fingerprint_ = std::move(presented);
  co_return connection;
}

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
  if (!keep_alive) usable_ = false;
  streams_->lowest().expires_after(deadline);
  exchanging_ = true;
  // Not a conditional expression: the compiler mishandles co_await inside one.
  LanResult<PeerResponse> answer = lan_fail(LanErrorKind::kHttp);
  if (streams_->secure) {
    answer = co_await exchange(*streams_->secure, streams_->buffer, usable_, std::move(out));
  } else {
    answer = co_await exchange(*streams_->plain, streams_->buffer, usable_, std::move(out));
  }
  exchanging_ = !answer;
  if (answer) answer->server_fingerprint = server_fingerprint_;
  co_return answer;
}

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
