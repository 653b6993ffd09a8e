#include "lan_http/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/spdlog.h>

#include "base/percent.h"
#include "base/strings.h"
#include "lan_http/tls_stream.h"
#include "platform/fd_limit.h"

namespace qm::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

HttpResponse status_only(unsigned status) { return HttpResponse{status, {}, {}}; }
HttpResponse json_response(std::string body) { return HttpResponse{200, "application/json", std::move(body)}; }
HttpResponse text_response(unsigned status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

HttpResponse json_rejection(const RecordError& error) {
  if (error.syntax) return text_response(400, "Failed to parse the request body as JSON: " + error.reason);
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.reason);
}

namespace {

constexpr std::string_view kMissingJsonType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::size_t kHeaderLimit = 16 * 1024;

// Every connection holds a descriptor and a TLS session's memory: one
// address may hold kMaxConnectionsPerPeer, all peers together at most
// kMaxConnections, and never more than a quarter of the descriptors this
// process may open, which stay for the client's own work (pages, downloads,
// the core). Of them, one address may have kMaxPendingHeadsPerPeer whose
// request head is not whole yet (a connection counts so from its accept):
// a host with many addresses trickling heads cannot fill the server. When
// it is full all the same, a newcomer takes the place of the oldest
// unfinished head of the address holding the most, if that is more than
// the newcomer's own address holds. Connections beyond are closed as soon
// as they are accepted.
constexpr std::size_t kMaxConnectionsPerPeer = 32;
constexpr std::size_t kMaxPendingHeadsPerPeer = 8;
constexpr std::size_t kMaxConnections = 256;

std::size_t connection_limit() {
  std::uint64_t quarter = platform::open_file_limit() / 4;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(kMaxConnections, quarter)));
}

// application/json, or any application type with the suffix +json;
// parameters (charset) allowed.
bool json_content_type(std::string_view value) {
  std::string type = lower_ascii(value.substr(0, value.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
  if (!type.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(type).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Endpoint endpoint_of(const tcp::endpoint& e) {
  asio::ip::address address = e.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return Endpoint{address.to_string(), e.port()};
}

// Reads the next request head into `header`. With `wait`, the connection
// waits up to that long for a byte of it (a kept-alive connection between
// requests) and the whole head has `head_limit` from that byte on; without,
// the head is due within `head_limit` from now. `begun` runs when a byte
// of a waited-for head arrives (at once when the buffer holds one).
// Errors: the stream's (a time-out among them) and the parser's.
template <class Stream, class Begun>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& header,
                                      std::optional<std::chrono::milliseconds> wait,
                                      std::chrono::milliseconds head_limit, Begun begun) {
  auto& lowest = beast::get_lowest_layer(stream);
  bool started = !wait;
  auto start = [&] {
    started = true;
    lowest.expires_after(head_limit);
    begun();
  };
  if (!wait) {
    lowest.expires_after(head_limit);
  } else if (buffer.size() > 0) {
    start();
  } else {
    lowest.expires_after(*wait);
  }
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = header.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        if (header.is_header_done()) co_return error_code{};
      }
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (n > 0 && !started) start();
    if (ec) co_return ec;
  }
}

constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

template <class Stream>
asio::awaitable<void> drain(Stream& stream, beast::flat_buffer& buffer) {
  buffer.clear();
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(stream).expires_after(kDrainTime);
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  while (total < kMaxDrain) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

template <class Stream>
class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   std::chrono::milliseconds idle)
      : stream_(stream), buffer_(buffer), parser_(parser), idle_(idle) {}

  // A body of declared length goes straight from the stream into the
  // caller's buffer, after what the header's read brought along: no copy
  // through the parser and the read buffer, and each read as large as the
  // stream can fill at once. A chunked body goes through the parser.
  asio::awaitable<LanResult<std::size_t>> read_into(std::span<char> out) override {
    if (failure_) {
      LanError error = std::move(*failure_);
      failure_.reset();
      co_return std::unexpected(std::move(error));
    }
    std::size_t filled = 0;
    if (parser_.chunked()) {
      filled = co_await parsed_into(out);
    } else {
      filled = co_await direct_into(out);
    }
    if (filled == 0 && failure_) {
      LanError error = std::move(*failure_);
      failure_.reset();
      co_return std::unexpected(std::move(error));
    }
    co_return filled;
  }

  bool body_done() const { return parser_.is_done() || (!parser_.chunked() && left() == 0); }

  bool client_gone() override {
    char probe = 0;
    int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    ssize_t n = 0;
    do {
      n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // 0: the client's end of stream; an error other than "nothing yet": a
    // reset. Bytes (a next request, a TLS alert) say nothing either way.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  std::uint64_t left() const { return parser_.content_length().value_or(0) - delivered_; }

  // Several reads per call: the caller's buffer is filled by one read after
  // another, with no copy of its own in between.
  asio::awaitable<std::size_t> parsed_into(std::span<char> out) {
    std::size_t filled = 0;
    while (filled < out.size() && !parser_.is_done()) {
      parser_.get().body().data = out.data() + filled;
      parser_.get().body().size = out.size() - filled;
      beast::get_lowest_layer(stream_).expires_after(idle_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      filled = out.size() - parser_.get().body().size;
      if (ec) {
        failure_ = LanError{LanErrorKind::kIo, ec.message(), {}, {}};
        break;
      }
    }
    parser_.get().body().data = nullptr;
    parser_.get().body().size = 0;
    co_return filled;
  }

  asio::awaitable<std::size_t> direct_into(std::span<char> out) {
    std::size_t filled = 0;
    // Body bytes that arrived with the header; anything past the body (a
    // next request) stays in the buffer for it.
    if (buffer_.size() > 0 && left() > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer_.size(), out.size(), left()}));
      asio::buffer_copy(asio::buffer(out.data(), n), buffer_.data());
      buffer_.consume(n);
      delivered_ += n;
      filled = n;
    }
    while (filled < out.size() && left() > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - filled, left()));
      beast::get_lowest_layer(stream_).expires_after(idle_);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data() + filled, want),
                                                      asio::as_tuple(asio::use_awaitable));
      filled += n;
      delivered_ += n;
      if (ec) {
        failure_ = LanError{LanErrorKind::kIo, ec.message(), {}, {}};
        break;
      }
    }
    co_return filled;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::chrono::milliseconds idle_;
  std::uint64_t delivered_ = 0;      // body bytes handed out by direct_into
  std::optional<LanError> failure_;  // kept for the call after the bytes read before it
};

}  // namespace

asio::awaitable<LanResult<std::string>> BodyReader::read_some(std::size_t max) {
  std::string chunk;
  // Filled by the reader below: no need to clear it first.
  chunk.resize_and_overwrite(max, [](char*, std::size_t n) { return n; });
  LanResult<std::size_t> got = co_await read_into(chunk);
  if (!got) co_return std::unexpected(got.error());
  chunk.resize(*got);
  co_return chunk;
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& context, TlsContext tls_context, std::vector<Route> table, LanTimings t)
      : io(context), acceptor(asio::make_strand(context)), tls(std::move(tls_context)), routes(std::move(table)),
        timings(t) {}

  struct Session {
    std::string peer;  // the remote address
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::function<void()> close;
    // Its request head is not whole yet, since `head_since` (a count, for
    // age order).
    bool head_pending = true;
    std::uint64_t head_since = 0;
    bool evicted = false;  // closed to make room; gone once it notices
  };

  asio::io_context& io;
  tcp::acceptor acceptor;
  TlsContext tls;
  std::vector<Route> routes;
  LanTimings timings;

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Session> sessions;
  std::uint64_t next_session = 0;
  std::uint64_t head_clock = 0;
  bool stopping = false;
  bool accepting = true;

  void ended(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      sessions.erase(id);
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop();
  // False when the peer's address or all peers together hold their share
  // (see above); may close another connection to make room.
  bool admits(const std::string& peer);
  void set_head_pending(std::uint64_t id, bool pending) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second.head_pending = pending;
    if (pending) it->second.head_since = ++head_clock;
  }
  template <class Stream>
  void launch(std::shared_ptr<Stream> stream, std::string peer);
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream, std::uint64_t id);
  template <class Stream>
  asio::awaitable<std::optional<HttpResponse>> answer(Stream& stream, beast::flat_buffer& buffer,
                                                      http::request_parser<http::empty_body>& header,
                                                      HttpRequest& request, bool& body_consumed);
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    error_code remote_ec;
    tcp::endpoint remote = socket.remote_endpoint(remote_ec);
    std::string peer = remote_ec ? std::string() : remote.address().to_string();
    if (!admits(peer)) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (tls) {
      launch(std::make_shared<TlsStream>(std::move(socket), *tls), std::move(peer));
    } else {
      launch(std::make_shared<beast::tcp_stream>(std::move(socket)), std::move(peer));
    }
  }
}

bool HttpServer::Impl::admits(const std::string& peer) {
  std::lock_guard lock(mutex);
  std::size_t held = 0, live = 0;
  std::map<std::string, std::size_t> pending_heads;
  for (const auto& [id, session] : sessions) {
    if (session.evicted) continue;
    ++live;
    held += session.peer == peer ? 1 : 0;
    if (session.head_pending) ++pending_heads[session.peer];
  }
  std::size_t own_pending = pending_heads[peer];
  if (held >= kMaxConnectionsPerPeer || own_pending >= kMaxPendingHeadsPerPeer) return false;
  if (live < connection_limit()) return true;
  // Full: the address with the most unfinished heads gives up its oldest,
  // if it holds more of them than the newcomer's.
  auto most = std::max_element(pending_heads.begin(), pending_heads.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == pending_heads.end() || most->second <= own_pending + 1) return false;
  Session* victim = nullptr;
  for (auto& [id, session] : sessions) {
    if (session.evicted || !session.head_pending || session.peer != most->first) continue;
    if (!victim || session.head_since < victim->head_since) victim = &session;
  }
  if (!victim) return false;
  victim->evicted = true;
  asio::post(victim->executor, victim->close);
  return true;
}

template <class Stream>
void HttpServer::Impl::launch(std::shared_ptr<Stream> stream, std::string peer) {
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::any_io_executor executor = beast::get_lowest_layer(*stream).get_executor();
  std::weak_ptr<Stream> weak = stream;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    id = next_session++;
    sessions[id] = Session{std::move(peer), executor, cancel, [weak] {
                             if (auto s = weak.lock()) {
                               error_code ignored;
                               beast::get_lowest_layer(*s).socket().close(ignored);
                             }
                           }, true, ++head_clock, false};
  }
  asio::co_spawn(executor, serve(std::move(stream), id),
                 asio::bind_cancellation_slot(cancel->slot(), [self = shared_from_this(), id, cancel](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& ex) {
                       // A stop cancels waiting handlers; that is no fault.
                       if (ex.code() != asio::error::operation_aborted) {
                         spdlog::warn("lan_service::transport: connection ended by {}", ex.what());
                       }
                     } catch (const std::exception& ex) {
                       spdlog::warn("lan_service::transport: connection ended by {}", ex.what());
                     } catch (...) {
                     }
                   }
                   self->ended(id);
                 }));
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Stream> stream, std::uint64_t id) {
  auto self = shared_from_this();
  auto& lowest = beast::get_lowest_layer(*stream);
  error_code ignored;
  Endpoint remote = endpoint_of(lowest.socket().remote_endpoint(ignored));
  std::optional<std::string> fingerprint;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // A peer that connects and says nothing holds a descriptor and memory
    // for nothing: it has a few seconds for its first byte, and only a
    // handshake under way gets the whole handshake limit. The timer runs on
    // the connection's strand, like this coroutine.
    asio::steady_timer silence(lowest.get_executor(), timings.first_byte);
    silence.async_wait([stream](error_code timer_ec) {
      error_code cancel_failed;
      if (!timer_ec) beast::get_lowest_layer(*stream).socket().cancel(cancel_failed);
    });
    auto [wait_ec] = co_await lowest.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
    silence.cancel();
    if (wait_ec) co_return;
    lowest.expires_after(timings.handshake);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    fingerprint = peer_certificate_fingerprint(stream->native_handle());
  }
  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    http::request_parser<http::empty_body> header;
    header.header_limit(kHeaderLimit);
    header.body_limit(boost::none);  // each route sets its own
    // The first head is due at once; a kept-alive connection may wait for
    // its next request, which then has the same time for its head.
    std::optional<std::chrono::milliseconds> wait;
    if (!first) wait = timings.idle;
    error_code ec = co_await read_head(*stream, buffer, header, wait, timings.head, [&] { set_head_pending(id, true); });
    if (ec) break;
    first = false;
    set_head_pending(id, false);
    // A handler may wait minutes for the user; the connection waits with it.
    lowest.expires_never();
    HttpRequest request;
    request.peer_fingerprint = fingerprint;
    request.remote = remote;
    bool keep_alive = header.get().keep_alive();
    bool body_consumed = !header.get().has_content_length() && !header.get().chunked();
    if (header.get().has_content_length() && header.content_length().value_or(0) == 0) body_consumed = true;
    std::optional<HttpResponse> response = co_await answer(*stream, buffer, header, request, body_consumed);
    if (!response) break;
    http::response<http::string_body> out{static_cast<http::status>(response->status), 11};
    if (!response->content_type.empty()) out.set(http::field::content_type, response->content_type);
    if (response->status == 405) out.set(http::field::allow, request.method == Method::kGet ? "POST" : "GET,HEAD");
    out.body() = std::move(response->body);
    bool stopping_now = false;
    {
      std::lock_guard lock(mutex);
      stopping_now = stopping;
    }
    bool again = keep_alive && body_consumed && !stopping_now;
    out.keep_alive(again);
    out.prepare_payload();
    lowest.expires_after(timings.idle);
    auto [wec, written] = co_await http::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    if (!again) {
      // A refusal sent before the body was read (413 on Content-Length):
      // the client may still be writing. Closing now would reset the
      // connection and lose the answer it has not read yet, so the rest is
      // read and dropped for a bounded time and amount first.
      if (!body_consumed) co_await drain(*stream, buffer);
      break;
    }
  }
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

template <class Stream>
asio::awaitable<std::optional<HttpResponse>> HttpServer::Impl::answer(Stream& stream, beast::flat_buffer& buffer,
                                                                      http::request_parser<http::empty_body>& header,
                                                                      HttpRequest& request, bool& body_consumed) {
  auto& head = header.get();
  std::string_view target(head.target().data(), head.target().size());
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.content_type = std::string(head[http::field::content_type]);
  bool is_get = head.method() == http::verb::get, is_post = head.method() == http::verb::post;
  request.method = is_get ? Method::kGet : Method::kPost;

  const Route* route = nullptr;
  for (const Route& r : routes) {
    if (r.path == request.path) route = &r;
  }
  if (!route) co_return status_only(404);
  if (!(route->method == Method::kGet ? is_get : is_post)) {
    request.method = route->method;  // names the allowed method in the answer
    co_return status_only(405);
  }

  switch (route->body) {
    case Route::Body::kNone:
      co_return co_await route->handler(request);
    case Route::Body::kJson: {
      if (!json_content_type(request.content_type)) co_return text_response(415, std::string(kMissingJsonType));
      if (header.content_length() && *header.content_length() > route->limit) {
        co_return text_response(413, std::string(kBodyTooLarge));
      }
      http::request_parser<http::string_body> parser(std::move(header));
      parser.body_limit(route->limit);
      beast::get_lowest_layer(stream).expires_after(timings.idle);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::body_limit) co_return text_response(413, std::string(kBodyTooLarge));
      if (ec) co_return std::nullopt;
      beast::get_lowest_layer(stream).expires_never();
      body_consumed = true;
      request.body = std::move(parser.get().body());
      co_return co_await route->handler(request);
    }
    case Route::Body::kStream: {
      http::request_parser<http::buffer_body> parser(std::move(header));
      parser.body_limit(boost::none);
      ParserBodyReader<Stream> reader(stream, buffer, parser, timings.idle);
      HttpResponse response = co_await route->stream_handler(request, reader);
      body_consumed = reader.body_done();
      co_return response;
    }
  }
  co_return status_only(500);
}

LanResult<std::shared_ptr<HttpServer>> HttpServer::start(asio::io_context& io, const std::string& bind_ip,
                                                         std::uint16_t port, TlsContext tls, std::vector<Route> routes,
                                                         LanTimings timings) {
  auto impl = std::make_shared<Impl>(io, std::move(tls), std::move(routes), timings);
  error_code ec;
  asio::ip::address address = asio::ip::make_address(bind_ip, ec);
  if (ec) return lan_fail(LanErrorKind::kConfig, "the LAN receiver could not bind its listening address");
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    spdlog::warn("lan_service::transport: the LAN receiver stopped: {}", ec.message());
    return lan_fail(LanErrorKind::kConfig, "the LAN receiver could not bind its listening address");
  }
  Endpoint local = endpoint_of(impl->acceptor.local_endpoint(ec));
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), [impl](std::exception_ptr) {
    {
      std::lock_guard lock(impl->mutex);
      impl->accepting = false;
    }
    impl->changed.notify_all();
  });
  return std::shared_ptr<HttpServer>(new HttpServer(impl, std::move(local)));
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  std::shared_ptr<Impl> impl = impl_;
  {
    // A second stop finds nothing left and returns once the first has ended.
    std::lock_guard lock(impl->mutex);
    impl->stopping = true;
  }
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::unique_lock lock(impl->mutex);
  // Open requests get the grace period to finish.
  impl->changed.wait_for(lock, impl->timings.grace, [&] { return impl->sessions.empty(); });
  for (auto& [id, session] : impl->sessions) {
    asio::post(session.executor, [cancel = session.cancel, close = session.close] {
      cancel->emit(asio::cancellation_type::terminal);
      close();
    });
  }
  // Cancelled handlers unwind at their next suspension; none blocks.
  impl->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl->sessions.empty() && !impl->accepting; });
}

}  // namespace qm::lan
