// The only translation unit with Asio and Beast in this folder.

#include "server.h"

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/strings.h"

namespace qm::test_endpoints {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Failures come back as the first element of the awaited tuple instead of being thrown, so each
// caller below has to look at the error code itself or deliberately drop it.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr auto kReadTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr std::size_t kFillChunk = 64 * 1024;

// Completion handler of the spawned coroutines. They end quietly on network errors, so the pointer
// is set only when an exception escaped one; printing it here keeps that exception from leaving
// io.run() and ending the other connections.
void log_spawn_failure(std::exception_ptr error) {
  if (error) std::fprintf(stderr, "quenmoor-test-endpoints: connection ended: %s\n", exception_text(error).c_str());
}

// HTTP gives 1xx, 204 and 304 answers no body. For these answer() leaves out both the
// Content-Length and the body bytes, because a client would take stray bytes as the start of the
// next response.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// The server's state and its coroutines. listen() starts an accept_loop per port, which spawns
// serve_plain or serve_tls per connection; both hand their stream to serve_requests, which asks
// plan_response for a Plan and lets answer() carry it out. Everything runs on the thread inside
// io.run(), so the members need no locks.
struct Server::Impl {
  // The context each TLS connection starts from. It stays in use when the client sends no name,
  // "localhost" or an IP address; otherwise on_server_name swaps in one from `named`.
  ssl::context tls{ssl::context::tls_server};
  TestCa ca;
  // Contexts of the host names clients asked for by SNI, made on first use
  // on the one I/O thread.
  std::map<std::string, std::unique_ptr<ssl::context>> named;
  RouteContext routes;
  std::chrono::milliseconds hang_cap{};
  // Declared after everything its pending coroutines use, so it is
  // destroyed (and those coroutines with it) first.
  net::io_context io{1};
  // Held by pointer because each accept_loop keeps a reference to its acceptor, which must stay
  // put while the vector grows. Declared after `io`, so the acceptors are destroyed while their
  // io_context still exists.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  SSL_CTX* context_for(const std::string& host);
  static int on_server_name(SSL* ssl, int* alert, void* arg);
  Status listen(const char* ip, std::uint16_t& port, bool secure);
  net::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool secure);
  net::awaitable<void> serve_plain(tcp::socket socket);
  net::awaitable<void> serve_tls(tcp::socket socket);

  template <class Stream>
  net::awaitable<bool> serve_requests(Stream& stream, bool secure, const tcp::endpoint& remote);
  template <class Stream>
  net::awaitable<bool> answer(Stream& stream, const Plan& plan, bool head, bool keep_alive, unsigned version);
  template <class Stream>
  net::awaitable<bool> write_fill(Stream& stream, std::uint64_t bytes, char byte, std::uint64_t rate);
  net::awaitable<void> wait_for_close(beast::tcp_stream& stream, std::chrono::milliseconds cap);
  net::awaitable<void> sleep(std::chrono::milliseconds ms);
};

// Leaves TLS 1.2 and newer enabled, then loads the chain and its key. Each step runs only if the
// ones before it succeeded, so the message reported is that of the first failure.
static Status configure_context(ssl::context& context, const std::string& cert_pem, const std::string& key_pem) {
  boost::system::error_code ec;
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      ec);
  if (!ec) context.use_certificate_chain(net::buffer(cert_pem), ec);
  if (!ec) context.use_private_key(net::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return fail("testEndpoints.tlsFailed", ec.message());
  return {};
}

// Returns the context for `host`, issuing its certificate on the first request. The handle belongs
// to `named`, whose entries are never erased, so it stays valid while the server lives. A failure
// returns null and is not remembered, so the next handshake for that name tries again.
SSL_CTX* Server::Impl::context_for(const std::string& host) {
  if (auto it = named.find(host); it != named.end()) return it->second->native_handle();
  Result<std::string> cert = issue_host_certificate(ca, host);
  if (!cert) {
    std::fprintf(stderr, "quenmoor-test-endpoints: %s\n", cert.error().describe().c_str());
    return nullptr;
  }
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  // Host certificates are issued for the server's one key, so the same key PEM fits each of them.
  if (!configure_context(*context, *cert, ca.server_key_pem)) return nullptr;
  // Taken before the move below, which leaves `context` null.
  SSL_CTX* handle = context->native_handle();
  named.emplace(host, std::move(context));
  return handle;
}

int Server::Impl::on_server_name(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || self->ca.ca_key_pem.empty()) return SSL_TLSEXT_ERR_OK;
  std::string host = lower(name);
  boost::system::error_code not_literal;
  net::ip::make_address(host, not_literal);
  if (host == "localhost" || !not_literal) return SSL_TLSEXT_ERR_OK;
  SSL_CTX* context = self->context_for(host);
  // Ends the handshake instead of presenting a certificate that does not match the name asked for.
  if (context == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  SSL_set_SSL_CTX(ssl, context);
  return SSL_TLSEXT_ERR_OK;
}

// Opens one listener on a port the system picks and stores that port through `port`. The error
// code is threaded through the steps, so the first failure skips the rest and is the one reported.
Status Server::Impl::listen(const char* ip, std::uint16_t& port, bool secure) {
  boost::system::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  tcp::endpoint endpoint(net::ip::make_address(ip, ec), 0);
  if (!ec) acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("testEndpoints.bindFailed", std::string(ip) + ": " + ec.message());
  // The endpoint was bound with port 0, so the real number is known only now.
  port = acceptor->local_endpoint().port();
  // The loop makes no progress until run() drives `io`; clients that connect before that wait in
  // the listen backlog.
  net::co_spawn(io, accept_loop(*acceptor, secure), log_spawn_failure);
  acceptors.push_back(std::move(acceptor));
  return {};
}

// Accepts until the acceptor is closed, which shows up as operation_aborted. Each connection gets
// a coroutine of its own, so a slow or hanging one does not hold up the next accept.
net::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor, bool secure) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;
    if (secure) {
      net::co_spawn(io, serve_tls(std::move(socket)), log_spawn_failure);
    } else {
      net::co_spawn(io, serve_plain(std::move(socket)), log_spawn_failure);
    }
  }
}

net::awaitable<void> Server::Impl::serve_plain(tcp::socket socket) {
  boost::system::error_code ec;
  // Read before the socket is moved into the stream. If the peer is already gone, the error is
  // dropped and `remote` is a default endpoint with port 0.
  tcp::endpoint remote = socket.remote_endpoint(ec);
  beast::tcp_stream stream(std::move(socket));
  if (co_await serve_requests(stream, false, remote)) {
    // Sends end of stream after the last byte, which is how a client learns that a body without
    // Content-Length is complete. After a false result the socket simply closes as the stream is
    // destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

net::awaitable<void> Server::Impl::serve_tls(tcp::socket socket) {
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  // Bounds the handshake, so a client that connects and sends nothing is dropped after 30 s.
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  auto [hs_ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (hs_ec) co_return;
  if (co_await serve_requests(stream, true, remote)) {
    // A peer that never answers the TLS close notice holds this coroutine for 2 s at most; the
    // outcome of the shutdown is ignored.
    beast::get_lowest_layer(stream).expires_after(2s);
    co_await stream.async_shutdown(use_tuple);
  }
}

// Answers requests until the peer closes or a plan ends the connection.
// Returns true when the connection may be shut down politely.
template <class Stream>
net::awaitable<bool> Server::Impl::serve_requests(Stream& stream, bool secure, const tcp::endpoint& remote) {
  // Lives across requests because a read can take in bytes past the end of one request; they stay
  // here for the next round of the loop.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    // The parser judges a declared Content-Length while it reads the head,
    // so the head is read under the largest limit of any route and the
    // route's own limit is applied once the target is known.
    parser.body_limit(body_limit("POST", "/__up"));
    beast::get_lowest_layer(stream).expires_after(kReadTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return false;
    const auto& head = parser.get();
    std::string method(head.method_string());
    std::string target(head.target());
    const std::size_t limit = body_limit(method, target);
    parser.body_limit(limit);
    // A declared length over the route's limit is refused without reading the body. A chunked body
    // declares none, so its excess shows up as a body_limit error from async_read instead.
    bool declared_too_large = parser.content_length() && *parser.content_length() > limit;
    // A request without a body is done once its head is read, and reading again would then wait
    // for nothing.
    if (declared_too_large || !parser.is_done()) {
      auto [body_ec, m] = declared_too_large ? std::tuple(boost::system::error_code(http::error::body_limit), std::size_t{0})
                                             : co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_ec == http::error::body_limit) {
        Plan too_large;
        too_large.status = 413;
        too_large.text = "request body too large\n";
        // The unread rest of the body would be parsed as the next request, so the connection
        // cannot be reused after a 413.
        co_await answer(stream, too_large, false, false, head.version());
        co_return false;
      }
      if (body_ec) co_return false;
    }
    http::request<http::string_body> req = parser.release();
    // `method` and `target` are copies made earlier because release() moves the message out of the
    // parser that `head` refers to.
    Request request{method, target, {}, std::move(req.body()), secure, remote.address().to_string(), remote.port()};
    for (const auto& field : req) request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    Plan plan = plan_response(request, routes);
    // Without a Content-Length only the end of the connection marks the end of the body, so such a
    // plan rules out keep-alive whatever the client asked for.
    bool keep_alive = req.keep_alive() && !plan.close && plan.declare_length;
    if (!co_await answer(stream, plan, req.method() == http::verb::head, keep_alive, req.version())) co_return false;
    if (!keep_alive) co_return true;
  }
}

// Carries out one plan. Returns false when the connection must end at once.
template <class Stream>
net::awaitable<bool> Server::Impl::answer(Stream& stream, const Plan& plan, bool head, bool keep_alive,
                                          unsigned version) {
  if (plan.delay.count() > 0) co_await sleep(plan.delay);
  // Sends nothing and holds the connection until the peer leaves or hang_cap passes. The false
  // result makes the caller drop it without a shutdown.
  if (plan.body == Plan::Body::kHang) {
    co_await wait_for_close(beast::get_lowest_layer(stream), hang_cap);
    co_return false;
  }
  // The empty body type makes Beast write the head alone. The body is written by hand below, which
  // lets a stalled answer declare more bytes than it sends.
  http::response<http::empty_body> res{static_cast<http::status>(plan.status), version};
  // set() replaces a field of the same name, so of two equal names in the plan only the last
  // remains.
  for (const auto& [name, value] : plan.headers) res.set(name, value);
  res.set(http::field::server, "quenmoor-test-endpoints");
  bool has_body = status_has_body(plan.status);
  // For kStall this is the promised size: with fill_bytes 1000 and stall_after 100 the client is
  // told 1000 and receives 100.
  std::uint64_t length = plan.body == Plan::Body::kText ? plan.text.size() : plan.fill_bytes;
  if (has_body && plan.declare_length) res.content_length(length);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{res};
  // Starts a new deadline, so neither the time spent reading the request nor plan.delay counts
  // against this write.
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
  if (ec) co_return false;
  // HEAD gets the Content-Length of the body but none of its bytes. A kStall plan therefore does
  // not stall for HEAD, and the connection may be kept.
  if (head || !has_body) co_return true;

  switch (plan.body) {
    case Plan::Body::kText: {
      beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
      auto [text_ec, m] = co_await net::async_write(stream, net::buffer(plan.text), use_tuple);
      co_return !text_ec;
    }
    case Plan::Body::kFill:
      co_return co_await write_fill(stream, plan.fill_bytes, plan.fill_byte, plan.rate);
    case Plan::Body::kStall:
      if (co_await write_fill(stream, plan.stall_after, plan.fill_byte, 0)) {
        co_await wait_for_close(beast::get_lowest_layer(stream), hang_cap);
      }
      co_return false;
    case Plan::Body::kHang:
      break;
  }
  co_return false;
}

// Writes `bytes` copies of `byte`, paced to `rate` bytes per second when it
// is not 0: each piece is sent when the bytes before it are due.
template <class Stream>
net::awaitable<bool> Server::Impl::write_fill(Stream& stream, std::uint64_t bytes, char byte, std::uint64_t rate) {
  std::vector<char> chunk(kFillChunk, byte);
  std::size_t piece = kFillChunk;
  // A paced body goes out in pieces of about a fiftieth of a second. A rate of 100000 gives 2000
  // bytes every 20 ms, 8000000 would give 160000 and is cut to 65536, and a rate of 10 gives 0,
  // raised to 1 so that the loop still advances.
  if (rate > 0) piece = static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 50, 1, kFillChunk));
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < bytes) {
    if (rate > 0) {
      // Counted from the start and the total sent, not from the last piece, so late timers do not
      // add up. At a rate of 100000 the first piece goes at once and the byte after 2000 is due at
      // 20 ms.
      auto due = start + std::chrono::microseconds(sent * 1'000'000 / rate);
      if (due > std::chrono::steady_clock::now()) {
        net::steady_timer timer(io, due);
        co_await timer.async_wait(use_tuple);
      }
    }
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes - sent));
    // Renewed for each piece, so a long paced body may take far more than 30 s in total.
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    auto [ec, n] = co_await net::async_write(stream, net::buffer(chunk.data(), size), use_tuple);
    if (ec) co_return false;
    sent += n;
  }
  co_return true;
}

// Reads and drops whatever arrives until the peer closes or `cap` passes.
net::awaitable<void> Server::Impl::wait_for_close(beast::tcp_stream& stream, std::chrono::milliseconds cap) {
  std::array<char, 4096> sink;
  // Set once before the loop, so data that keeps arriving does not extend the cap. For TLS this
  // reads the raw socket beneath the session and discards encrypted bytes, so the stream is
  // unusable afterwards and answer() returns false.
  stream.expires_after(cap);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

net::awaitable<void> Server::Impl::sleep(std::chrono::milliseconds ms) {
  net::steady_timer timer(io, ms);
  co_await timer.async_wait(use_tuple);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
Server::~Server() = default;

// Fills in the configuration before opening the listeners. On an early return `impl` is destroyed,
// which closes the listeners opened so far.
Result<std::unique_ptr<Server>> Server::bind(const ServerConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->routes.fixtures = config.fixtures;
  impl->routes.signer = config.signer;
  impl->hang_cap = config.hang_cap;
  impl->ca = config.ca;
  RETURN_IF_ERROR(configure_context(impl->tls, config.server_cert_pem, config.server_key_pem));
  SSL_CTX_set_tlsext_servername_callback(impl->tls.native_handle(), &Impl::on_server_name);
  // OpenSSL keeps this raw pointer. It stays valid because only the unique_ptr moves into the
  // Server, while the Impl itself stays at its address.
  SSL_CTX_set_tlsext_servername_arg(impl->tls.native_handle(), impl.get());

  Ports& p = impl->routes.ports;
  RETURN_IF_ERROR(impl->listen("127.0.0.1", p.http_primary, false));
  RETURN_IF_ERROR(impl->listen("127.0.0.2", p.http_other, false));
  RETURN_IF_ERROR(impl->listen("127.0.0.1", p.https_primary, true));
  RETURN_IF_ERROR(impl->listen("127.0.0.2", p.https_other, true));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const Ports& Server::ports() const { return impl_->routes.ports; }

// stop() makes io.run() return without finishing the open connections; their suspended coroutines
// are destroyed later together with `io`. The signals are caught only from the moment the set is
// built.
int Server::run() {
  net::signal_set signals(impl_->io, SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code&, int) { impl_->io.stop(); });
  impl_->io.run();
  return 0;
}

}  // namespace qm::test_endpoints
