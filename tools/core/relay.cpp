/*
 * Carries bytes both ways between a client and an upstream socket until both directions have
 * ended, one fails or the pair stays idle too long. relay() runs one pump per direction beside an
 * idle watch, then closes both sockets. Without a rate limit the pumps move data through a kernel
 * pipe; otherwise they copy through a buffer and sleep as RateLimiter dictates. Pumps and watch
 * share last_activity, which lives in relay()'s frame.
 */
#include "relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace qm::core {

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::size_t kSpliceChunk = 4 * 1024 * 1024;

enum class Direction { kUpload, kDownload };

// Closing both also ends the opposite pump, whose pending wait or next operation then fails.
void close_both(tcp::socket& a, tcp::socket& b) {
  ErrorCode ignored;
  a.close(ignored);
  b.close(ignored);
}

void count(TrackedConnection& tracked, Direction direction, std::size_t bytes) {
  if (direction == Direction::kUpload) {
    tracked.add_upload(bytes);
  } else {
    tracked.add_download(bytes);
  }
}

net::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Direction direction, TrackedConnection& tracked,
                          std::uint64_t rate_bps, Clock::time_point& last_activity) {
  std::vector<char> buffer(kRelayChunk);
  RateLimiter limiter(rate_bps);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buffer.data(), limiter.chunk(buffer.size())), use_tuple);
    // Forwarded before the error is examined, so bytes that arrive along with one are not dropped.
    if (n > 0) {
      auto [write_ec, written] = co_await net::async_write(to, net::buffer(buffer.data(), n), use_tuple);
      if (write_ec) {
        close_both(from, to);
        co_return;
      }
      count(tracked, direction, written);
      last_activity = Clock::now();
      co_await limiter.pace(written);
    }
    // End of input shuts down just the sending side of the other socket, so the opposite pump can
    // still deliver an answer.
    if (ec == net::error::eof) {
      ErrorCode ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      close_both(from, to);
      co_return;
    }
  }
}

// A pipe for splice(2); closed with the owner.
struct SplicePipe {
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
  SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_end = platform::UniqueFd(fds[0]);
    write_end = platform::UniqueFd(fds[1]);
    // A large pipe means fewer trips through the reactor; without the
    // privilege for 4 MiB, the unprivileged ceiling (1 MiB by default).
    if (::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceChunk)) < 0) {
      ::fcntl(write_end.get(), F_SETPIPE_SZ, 1024 * 1024);
    }
  }
  bool ok() const { return read_end.valid(); }
};

// Moves `pending` bytes from the pipe to the socket.
net::awaitable<bool> drain_pipe(SplicePipe& pipe, tcp::socket& to, std::size_t pending, Direction direction,
                                TrackedConnection& tracked) {
  while (pending > 0) {
    if (!to.is_open()) co_return false;
    ssize_t n =
        ::splice(pipe.read_end.get(), nullptr, to.native_handle(), nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pending -= static_cast<std::size_t>(n);
      count(tracked, direction, static_cast<std::size_t>(n));
      continue;
    }
    // The pipe still holds pending bytes, so EAGAIN means that the socket cannot take more now.
    if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) co_return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    co_return false;
  }
  co_return true;
}

// The unlimited case without copying through user space: socket -> pipe ->
// socket with splice(2). Same ending rules as the copying pump.
net::awaitable<void> splice_pump(tcp::socket& from, tcp::socket& to, Direction direction, TrackedConnection& tracked,
                                 Clock::time_point& last_activity) {
  SplicePipe pipe;
  ErrorCode ec;
  // SPLICE_F_NONBLOCK covers the pipe; the sockets need their own non-blocking mode, or splice
  // could stall the io thread.
  from.native_non_blocking(true, ec);
  to.native_non_blocking(true, ec);
  for (;;) {
    if (!from.is_open() || !to.is_open()) co_return;
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end.get(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      if (!co_await drain_pipe(pipe, to, static_cast<std::size_t>(n), direction, tracked)) break;
      last_activity = Clock::now();
      continue;
    }
    if (n == 0) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (errno == EINTR) continue;
    // The pipe was emptied before this read, so EAGAIN means that the source has no data, not that
    // the pipe is full.
    if (errno != EAGAIN) break;
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_ec) break;
  }
  close_both(from, to);
}

// Returns once nothing has moved for `limit`.
net::awaitable<void> idle_watch(const Clock::time_point& last_activity, Clock::duration limit) {
  for (;;) {
    // Read afresh after each sleep: with a 60 s limit and data last moved at 45 s, the wake-up at
    // 60 s sleeps on until 105 s.
    auto due = last_activity + limit;
    if (Clock::now() >= due) co_return;
    co_await sleep_for(due - Clock::now());
  }
}

}  // namespace

// At 1,000,000 bytes a second a read takes up to 50,000 bytes; rates below 20 would give 0 and are
// raised to 1.
std::size_t RateLimiter::chunk(std::size_t capacity) const {
  if (rate_bps_ == 0) return capacity;
  // About twenty reads a second keep a limited stream smooth.
  return std::clamp<std::size_t>(rate_bps_ / 20, 1, capacity);
}

net::awaitable<void> RateLimiter::pace(std::size_t bytes) {
  if (rate_bps_ == 0) co_return;
  sent_ += bytes;
  // Due time follows from the total sent, so late wake-ups do not add up: at 100,000 bytes a
  // second, 50,000 bytes are due 500 ms after start_.
  auto due = start_ + std::chrono::microseconds(sent_ * 1'000'000 / rate_bps_);
  if (due > Clock::now()) co_await sleep_for(due - Clock::now());
}

net::awaitable<void> relay(tcp::socket& client, tcp::socket& upstream, TrackedConnection& tracked,
                           RelayOptions options) {
  using namespace net::experimental::awaitable_operators;
  Clock::time_point last_activity = Clock::now();
  // The temporary pipe just tests whether one can be made; each splice_pump opens its own.
  if (options.rate_bps == 0 && SplicePipe().ok()) {
    // `&&` waits for both directions, so one may outlast the other's end; `||` lets the idle watch
    // cancel them.
    co_await ((splice_pump(client, upstream, Direction::kUpload, tracked, last_activity) &&
               splice_pump(upstream, client, Direction::kDownload, tracked, last_activity)) ||
              idle_watch(last_activity, options.idle_limit));
  } else {
    co_await ((pump(client, upstream, Direction::kUpload, tracked, options.rate_bps, last_activity) &&
               pump(upstream, client, Direction::kDownload, tracked, options.rate_bps, last_activity)) ||
              idle_watch(last_activity, options.idle_limit));
  }
  close_both(client, upstream);
}

}  // namespace qm::core
