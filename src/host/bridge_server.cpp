#include "host/bridge_server.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/strings.h"
#include "host/app.h"
#include "platform/fd_limit.h"
#include "platform/random.h"

namespace qm::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

void log_spawn_failure(std::exception_ptr error) {
  if (error) spdlog::warn("bridge session ended: {}", exception_text(error));
}

class Connection;

// The socket of a connection that has no token yet, for the admission to
// close it: read and written only on the connection's strand, so that it
// is never used after the connection has ended.
struct PendingSocket {
  net::any_io_executor strand;
  tcp::socket* socket = nullptr;  // null once the connection has ended or shown its token
};

}  // namespace

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  App& app;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  BridgeLimits limits;
  // Large frames are read on the blocking pool, one at a time (see the
  // header). A turn, not a strand of that pool: this object may outlive the
  // pool at exit (a connection's coroutine frame keeps it), and a strand
  // would then be destroyed after the pool's own service.
  std::mutex large_frame_turn;
  std::mutex mutex;
  std::map<std::string, std::string> tokens;  // token -> label
  // label -> (page, connection); the page is the connection's own number.
  std::multimap<std::string, std::pair<PageId, std::weak_ptr<Connection>>> connections;
  bool stopped = false;  // under `mutex`
  PendingAdmission admission;  // under `mutex`
  std::map<std::uint64_t, std::shared_ptr<PendingSocket>> pending;  // under `mutex`
  std::uint64_t next_connection = 1;  // under `mutex`; never kOnlyPage
  bool reserve_reached = false;  // under `mutex`: the reserve was short at the last accept

  Impl(App& a, BridgeLimits l)
      : app(a), acceptor(net::make_strand(a.runtime().io())), limits(l),
        admission(l) {}

  std::string host_value() const { return fmt::format("127.0.0.1:{}", port); }
  std::string origin_value() const { return fmt::format("http://127.0.0.1:{}", port); }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  std::optional<std::string> label_for(std::string_view token) {
    std::lock_guard lock(mutex);
    for (const auto& [t, label] : tokens) {
      if (equal_secret(t, token)) return label;
    }
    return std::nullopt;
  }

  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket socket, std::uint64_t id, std::shared_ptr<PendingSocket> slot);
  void attach(const std::string& label, PageId page, const std::shared_ptr<Connection>& c);
  void detach(const std::string& label, PageId page);

  // Whether fewer descriptors than the reserve are free now.
  bool reserve_short() const {
    std::uint64_t limit = limits.descriptor_limit ? limits.descriptor_limit : platform::open_file_limit();
    std::uint64_t reserve = limits.descriptor_reserve ? limits.descriptor_reserve : platform::descriptor_reserve(limit);
    std::optional<std::uint64_t> open = platform::open_descriptor_count();
    return !open || *open + reserve > limit;  // not even the folder could be opened, or too few left
  }

  // Takes the accepted connection into the pending ones, closing the one it
  // pushes out; null when it is refused.
  std::shared_ptr<PendingSocket> admit(std::uint64_t& id, const std::string& source, net::any_io_executor strand) {
    bool short_now = reserve_short();
    std::shared_ptr<PendingSocket> slot, evicted;
    {
      std::lock_guard lock(mutex);
      if (short_now != reserve_reached) {
        reserve_reached = short_now;
        if (short_now) {
          spdlog::warn("bridge: down to the descriptor reserve ({} open, limit {}); connections without a token "
                       "are dropped, the longest idle first",
                       platform::open_descriptor_count().value_or(0),
                       limits.descriptor_limit ? limits.descriptor_limit : platform::open_file_limit());
        } else {
          spdlog::info("bridge: the descriptor reserve is free again");
        }
      }
      id = next_connection++;
      PendingAdmission::Decision decision = admission.arrive(id, source, short_now);
      if (decision.evicted) {
        auto it = pending.find(*decision.evicted);
        if (it != pending.end()) {
          evicted = std::move(it->second);
          pending.erase(it);
        }
      }
      if (decision.admitted) {
        slot = std::make_shared<PendingSocket>(PendingSocket{std::move(strand), nullptr});
        pending[id] = slot;
      }
    }
    if (evicted) {
      net::post(evicted->strand, [evicted] {
        if (!evicted->socket) return;
        beast::error_code ignored;
        evicted->socket->shutdown(tcp::socket::shutdown_both, ignored);
        evicted->socket->close(ignored);
      });
    }
    return slot;
  }

  // Waiting for the peer (a request head, the token) or answering it.
  void set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex);
    admission.set_idle(id, idle);
  }

  void leave_pending(std::uint64_t id) {
    std::lock_guard lock(mutex);
    admission.leave(id);
    pending.erase(id);
  }

  // Runs `fn` on the blocking pool, after any other large frame, and
  // resumes on the caller's own executor with its answer.
  template <class F>
  net::awaitable<bool> read_aside(F fn) {
    auto home = co_await net::this_coro::executor;
    co_await net::post(net::bind_executor(app.runtime().blocking().get_executor(), net::use_awaitable));
    bool answer = false;
    {
      std::lock_guard turn(large_frame_turn);
      answer = fn();
    }
    co_await net::post(net::bind_executor(home, net::use_awaitable));
    co_return answer;
  }
};

namespace {

// One authenticated WebSocket. Writes are queued on the connection's strand
// so frames from any thread go out whole and in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  // Runs inline when already on the connection's strand, else queues there.
  void send(std::string frame) {
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->closed_) return;
      self->queued_bytes_ += frame.size();
      if (self->queued_bytes_ > kMaxQueuedBytes) {
        spdlog::warn("bridge client is not reading; dropping it");
        self->close();
        return;
      }
      self->queue_.push_back(std::move(frame));
      if (!self->writing_) self->write_next();
    });
  }

  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->drop_socket();
    });
  }

  // A WebSocket close with `reason`, after the frames already queued; the
  // socket goes once the close is written (or within the stream's time-out).
  void close_with(websocket::close_reason reason) {
    net::post(ws_.get_executor(), [self = shared_from_this(), reason] {
      if (self->closed_) return;
      self->close_reason_ = reason;
      if (!self->writing_) self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  void drop_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  void write_next() {
    if (closed_) {
      writing_ = false;
      return;
    }
    if (queue_.empty() && close_reason_) {
      closed_ = true;
      writing_ = true;
      ws_.async_close(*close_reason_, [self = shared_from_this()](beast::error_code) {
        self->writing_ = false;
        self->drop_socket();
      });
      return;
    }
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queued_bytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (ec) {
        self->closed_ = true;
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<websocket::close_reason> close_reason_;  // set: close once the queue is written
};

http::response<http::string_body> plain(unsigned version, http::status status, std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(text);
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

}  // namespace

void BridgeServer::Impl::attach(const std::string& label, PageId page, const std::shared_ptr<Connection>& c) {
  // Open before any of its calls can listen.
  app.events().open_page(label, page);
  std::lock_guard lock(mutex);
  std::erase_if(connections, [](const auto& entry) { return entry.second.second.expired(); });
  connections.emplace(label, std::pair{page, std::weak_ptr<Connection>(c)});
}

void BridgeServer::Impl::detach(const std::string& label, PageId page) {
  {
    std::lock_guard lock(mutex);
    std::erase_if(connections, [&](const auto& entry) { return entry.first == label && entry.second.first == page; });
  }
  app.events().close_page(label, page);
}

net::awaitable<void> BridgeServer::Impl::accept_loop() {
  auto self = shared_from_this();
  // A failed accept (most often: out of descriptors) leaves the connection
  // waiting in the backlog, so retrying at once would fail again at once:
  // the loop waits, longer each time, and logs the first failure of a run
  // and the recovery only.
  AcceptBackoff backoff;
  net::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(app.runtime().io()), use_tuple);
    if (ec == net::error::operation_aborted || is_stopped()) co_return;
    if (ec) {
      if (backoff.failures() == 0) spdlog::warn("bridge accept failed: {}; retrying with back-off", ec.message());
      pause.expires_after(backoff.next());
      auto [wait_ec] = co_await pause.async_wait(use_tuple);
      if (wait_ec || is_stopped()) co_return;
      continue;
    }
    if (backoff.failures() > 0) spdlog::info("bridge accepting again after {} failed accepts", backoff.failures());
    backoff.reset();
    // The WebSocket writes an answer of more than one write buffer (4 KiB)
    // as several frames: with Nagle's algorithm the second waited for the
    // page's delayed acknowledgement of the first, 40 ms on loopback, so
    // every answer of a few KiB (the log lines, the connection's state)
    // took that long.
    beast::error_code delay_ec;
    socket.set_option(tcp::no_delay(true), delay_ec);
    beast::error_code remote_ec;
    tcp::endpoint remote = socket.remote_endpoint(remote_ec);
    std::uint64_t id = 0;
    std::shared_ptr<PendingSocket> slot =
        admit(id, remote_ec ? std::string() : remote.address().to_string(), socket.get_executor());
    if (!slot) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    net::co_spawn(executor, serve(std::move(socket), id, std::move(slot)), log_spawn_failure);
  }
}

namespace {

// Holds a connection's place among the pending ones until it shows its
// token or ends. Everything here runs on the connection's strand, the
// release included (the coroutine's last step), so the admission never
// touches a socket that is gone.
class PendingPlace {
 public:
  PendingPlace(BridgeServer::Impl& impl, std::uint64_t id, std::shared_ptr<PendingSocket> slot)
      : impl_(impl), id_(id), slot_(std::move(slot)) {}
  ~PendingPlace() { release(); }
  PendingPlace(const PendingPlace&) = delete;
  PendingPlace& operator=(const PendingPlace&) = delete;

  // The socket the connection reads from now (it moves into the WebSocket).
  void track(tcp::socket& socket) {
    if (slot_) slot_->socket = &socket;
  }
  void idle(bool waiting) {
    if (slot_) impl_.set_idle(id_, waiting);
  }
  void release() {
    if (!slot_) return;
    slot_->socket = nullptr;
    impl_.leave_pending(id_);
    slot_.reset();
  }

 private:
  BridgeServer::Impl& impl_;
  std::uint64_t id_;
  std::shared_ptr<PendingSocket> slot_;
};

}  // namespace

net::awaitable<void> BridgeServer::Impl::serve(tcp::socket socket, std::uint64_t id,
                                               std::shared_ptr<PendingSocket> slot) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  PendingPlace place(*this, id, std::move(slot));
  place.track(stream.socket());
  beast::flat_buffer buffer(16 * 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(std::chrono::seconds(30));
    place.idle(true);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    place.idle(false);
    http::request<http::string_body> req = parser.release();
    unsigned version = req.version();

    // Two Host fields could name two hosts to two readers: refused whole.
    if (req.count(http::field::host) > 1) {
      co_await http::async_write(stream, plain(version, http::status::bad_request, "one host"), use_tuple);
      co_return;
    }
    // DNS rebinding and cross-site requests: only this exact origin.
    if (req[http::field::host] != host_value()) {
      co_await http::async_write(stream, plain(version, http::status::misdirected_request, "wrong host"), use_tuple);
      co_return;
    }
    auto origin = req.find(http::field::origin);
    bool origin_ok = origin == req.end() || origin->value() == origin_value();
    if (!origin_ok) {
      co_await http::async_write(stream, plain(version, http::status::forbidden, "foreign origin"), use_tuple);
      co_return;
    }

    if (websocket::is_upgrade(req)) {
      if (req.target() != "/ipc" || origin == req.end()) {
        co_await http::async_write(stream, plain(version, http::status::forbidden, "not allowed"), use_tuple);
        co_return;
      }
      stream.expires_never();
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      place.track(beast::get_lowest_layer(ws).socket());
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      // Until the token is known only a token frame fits: a stranger cannot
      // make us buffer more than that.
      ws.read_message_max(kMaxTokenFrameBytes);
      auto [aec] = co_await ws.async_accept(req, use_tuple);
      if (aec) co_return;

      // The first frame must carry a known token; it arrives within 10 s.
      beast::flat_buffer first;
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
      place.idle(true);
      auto [rec, rn] = co_await ws.async_read(first, use_tuple);
      place.idle(false);
      beast::get_lowest_layer(ws).expires_never();
      if (rec == websocket::error::message_too_big) {
        co_await ws.async_close(websocket::close_reason(websocket::close_code::too_big, "token frame too large"),
                                use_tuple);
        co_return;
      }
      if (rec) co_return;
      std::optional<std::string> label;
      if (ws.got_text()) {
        if (std::optional<std::string> token = read_token_frame(beast::buffers_to_string(first.data()))) {
          label = label_for(*token);
        }
      }
      if (!label) {
        co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "unauthorized"),
                                use_tuple);
        co_return;
      }
      place.release();
      ws.read_message_max(kMaxFrameBytes);
      auto connection = std::make_shared<Connection>(std::move(ws));
      const PageId page = id;
      attach(*label, page, connection);
      // However the connection ends, its page's listens end with it.
      struct Detach {
        Impl& impl;
        const std::string& label;
        PageId page;
        ~Detach() { impl.detach(label, page); }
      } detach_at_end{*this, *label, page};
      connection->send(dump_json(Json{{"welcome", {{"label", *label}}}}));
      std::weak_ptr<Connection> weak = connection;
      FrameSink sink = [weak](std::string frame) {
        if (auto c = weak.lock()) c->send(std::move(frame));
      };
      beast::flat_buffer frames;
      for (;;) {
        auto [fec, fn] = co_await connection->ws().async_read(frames, use_tuple);
        if (fec) break;
        // Read where it arrived (the buffer is one block, and this
        // connection reads nothing more meanwhile): a copy of a large frame
        // would cost its size again.
        std::string_view text(static_cast<const char*>(frames.cdata().data()), frames.size());
        bool large = text.size() > kInlineFrameBytes;
        bool answerable = !large ? app.handle_frame(*label, page, text, sink)
                                 : co_await read_aside([&] { return app.handle_frame(*label, page, text, sink); });
        frames.consume(frames.size());
        // The block that held a large frame is not kept for the small ones
        // that follow.
        if (large) frames.shrink_to_fit();
        if (!answerable) {
          // No id to answer to: the page learns it from the close, and every
          // call it still waits for settles with it.
          connection->close_with(websocket::close_reason(websocket::close_code::bad_payload, kNoIdCloseReason));
          co_return;
        }
      }
      connection->close();
      co_return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_await http::async_write(stream, plain(version, http::status::method_not_allowed, "method not allowed"),
                                 use_tuple);
      co_return;
    }
    PageResponse page = app.pages().serve(std::string(req.target()));
    http::response<http::string_body> res{static_cast<http::status>(page.status), version};
    res.set(http::field::content_type, page.content_type);
    if (!page.policy.empty()) res.set("Content-Security-Policy", page.policy);
    for (const auto& [name, value] : PageServer::common_headers()) res.set(name, value);
    bool head = req.method() == http::verb::head;
    res.body() = std::move(page.body);
    res.prepare_payload();
    if (head) res.body().clear();
    res.keep_alive(req.keep_alive());
    bool keep = res.keep_alive();
    http::serializer<false, http::string_body> sr{res};
    if (head) {
      auto [wec, wn] = co_await http::async_write_header(stream, sr, use_tuple);
      if (wec) co_return;
    } else {
      auto [wec, wn] = co_await http::async_write(stream, sr, use_tuple);
      if (wec) co_return;
    }
    if (!keep) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(App& app, std::uint16_t port, BridgeLimits limits) {
  auto impl = std::make_shared<Impl>(app, limits);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(keys::kBridgeUnavailable, fmt::format("bind 127.0.0.1:{}: {}", port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  net::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), log_spawn_failure);
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { stop(); }

std::uint16_t BridgeServer::port() const { return impl_->port; }

std::string BridgeServer::issue_token(const std::string& label) {
  std::string token = platform::random_hex(32);
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->tokens, [&](const auto& entry) { return entry.second == label; });
  impl_->tokens[token] = label;
  return token;
}

void BridgeServer::send_to_window(const std::string& label, const std::string& frame) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    auto [begin, end] = impl_->connections.equal_range(label);
    for (auto it = begin; it != end; ++it) {
      if (auto c = it->second.second.lock()) targets.push_back(std::move(c));
    }
  }
  for (const auto& c : targets) c->send(frame);
}

void BridgeServer::send_to_page(const std::string& label, PageId page, std::string frame) {
  std::shared_ptr<Connection> target;
  {
    std::lock_guard lock(impl_->mutex);
    auto [begin, end] = impl_->connections.equal_range(label);
    for (auto it = begin; it != end && !target; ++it) {
      if (it->second.first == page) target = it->second.second.lock();
    }
  }
  if (target) target->send(std::move(frame));
}

bool BridgeServer::has_connection(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto [begin, end] = impl_->connections.equal_range(label);
  for (auto it = begin; it != end; ++it) {
    if (!it->second.second.expired()) return true;
  }
  return false;
}

void BridgeServer::stop() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->tokens.clear();
    for (auto& [label, entry] : impl_->connections) {
      if (auto c = entry.second.lock()) all.push_back(std::move(c));
    }
    impl_->connections.clear();
  }
  net::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (const auto& c : all) c->close();
}

}  // namespace qm::host
