/*
 * Reads and writes sockets under time limits and cuts heads and lines out of a read-ahead buffer.
 * Socket operations go through within(), and an empty result from it becomes timed_out. read_head
 * and read_line search the buffer first and call fill only when it holds no complete unit, so
 * bytes left by an earlier read are used before the socket is touched. Each turns its limit into
 * one deadline, which repeated fills share.
 */
#include "stream_io.h"

#include <array>
#include <boost/asio/write.hpp>

namespace qm::core {

namespace {

constexpr std::size_t kFillChunk = 16 * 1024;

}  // namespace

net::awaitable<void> sleep_for(Clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

net::awaitable<ErrorCode> write_all(tcp::socket& socket, std::string_view bytes, Clock::duration limit) {
  auto result = co_await within(net::async_write(socket, net::buffer(bytes.data(), bytes.size()), use_tuple), limit);
  if (!result) co_return make_error_code(net::error::timed_out);
  co_return std::get<0>(*result);
}

net::awaitable<ErrorCode> send_text(tcp::socket& socket, std::string text, Clock::duration limit) {
  // `text` lives in this coroutine's frame until the write ends, which keeps the view passed on
  // valid.
  co_return co_await write_all(socket, text, limit);
}

net::awaitable<ErrorCode> BufferedStream::fill(Clock::duration limit) {
  std::array<char, kFillChunk> chunk;
  auto result = co_await within(socket_.async_read_some(net::buffer(chunk), use_tuple), limit);
  if (!result) co_return make_error_code(net::error::timed_out);
  auto [ec, n] = *result;
  buffer_.append(chunk.data(), n);
  // Bytes that arrive together with an error count as success, so they are not lost; the error is
  // reported only when nothing was read.
  if (ec && n == 0) co_return ec;
  co_return ErrorCode{};
}

net::awaitable<Result<std::string>> BufferedStream::read_head(std::size_t max, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  std::size_t searched = 0;
  for (;;) {
    // The search steps back three bytes because the blank line may be split between reads: with
    // "\r\n\r" at the end of ten searched bytes, it resumes at index 7.
    std::size_t from = searched > 3 ? searched - 3 : 0;
    std::size_t crlf = buffer_.find("\r\n\r\n", from);
    std::size_t lf = buffer_.find("\n\n", from);
    std::size_t end = std::string::npos;
    if (crlf != std::string::npos) end = crlf + 4;
    // The earlier end wins: in "a\n\nb\r\n\r\n" the head ends at 3, not at 8.
    if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) end = lf + 2;
    if (end != std::string::npos && end <= max) {
      std::string head = buffer_.substr(0, end);
      buffer_.erase(0, end);
      co_return head;
    }
    // This also catches a head whose end was found beyond `max`, since the buffer is then longer
    // than `max`.
    if (buffer_.size() >= max) co_return fail("io.headTooLarge");
    searched = buffer_.size();
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return fail("io.timeout");
    ErrorCode ec = co_await fill(left);
    if (ec == net::error::timed_out) co_return fail("io.timeout");
    // End of stream after part of a head is reported as io.failed instead.
    if (ec == net::error::eof && buffer_.empty()) co_return fail("io.closed");
    if (ec) co_return fail("io.failed", ec.message());
  }
}

net::awaitable<Result<std::string>> BufferedStream::read_line(std::size_t max, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos && lf <= max) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    // Exactly `max` bytes are still allowed here, because the next byte may be the line feed.
    if (buffer_.size() > max) co_return fail("io.lineTooLong");
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return fail("io.timeout");
    ErrorCode ec = co_await fill(left);
    if (ec == net::error::timed_out) co_return fail("io.timeout");
    if (ec) co_return fail("io.failed", ec.message());
  }
}

}  // namespace qm::core
