#pragma once

// Bounded, timed socket reads and writes shared by the proxy and the
// controller. Every read has a byte limit and a deadline; a timer that wins
// cancels the pending operation, which then completes with operation_aborted
// and is reported as timed_out.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::core {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long one write to a client or an upstream may take before the
// session gives it up.
inline constexpr auto kWriteLimit = std::chrono::seconds(30);
// How long a connection may take to send its first request head, and how
// long a kept-alive one may sit idle before the next.
inline constexpr auto kFirstRequestLimit = std::chrono::seconds(30);
inline constexpr auto kKeepAliveLimit = std::chrono::seconds(60);
using ErrorCode = boost::system::error_code;
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Runs `op`; gives up after `limit`, cancelling it. Nothing when the timer won.
template <class T>
net::awaitable<std::optional<T>> within(net::awaitable<T> op, Clock::duration limit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

net::awaitable<void> sleep_for(Clock::duration duration);

// Writes all of `bytes` or fails; timed_out after `limit`. The caller keeps
// `bytes` alive until it completes.
net::awaitable<ErrorCode> write_all(tcp::socket& socket, std::string_view bytes, Clock::duration limit);

// The same for a text built at the call site: the coroutine owns it. (Keeping
// temporaries out of co_await expressions also sidesteps a g++ 12 bug that
// destroys such temporaries twice.)
net::awaitable<ErrorCode> send_text(tcp::socket& socket, std::string text, Clock::duration limit);

// A socket with a read-ahead buffer: what a head read brings in beyond the
// head stays in buffer() for the body or the tunnel.
class BufferedStream {
 public:
  explicit BufferedStream(tcp::socket& socket) : socket_(socket) {}

  tcp::socket& socket() { return socket_; }
  std::string& buffer() { return buffer_; }

  // Reads up to the blank line that ends a message head and hands the head
  // over (blank line included). Fails with "io.headTooLarge" past `max` bytes,
  // "io.closed" on end of stream before any byte, "io.timeout", "io.failed".
  net::awaitable<Result<std::string>> read_head(std::size_t max, Clock::duration limit);

  // One line without its CRLF (or LF), at most `max` bytes.
  net::awaitable<Result<std::string>> read_line(std::size_t max, Clock::duration limit);

  // Reads more bytes into buffer(); an error at end of stream.
  net::awaitable<ErrorCode> fill(Clock::duration limit);

 private:
  tcp::socket& socket_;
  std::string buffer_;
};

}  // namespace qm::core
