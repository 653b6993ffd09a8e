/*
 * Relays one HTTP message body from a buffered reader to a socket, with the framing choosing how
 * the end is found. Bytes already in the reader's buffer go out before more input is awaited, and
 * they leave the buffer only once written. With a length or chunked coding, whatever follows the
 * body stays buffered for the next reader. Writes go through one helper that reports them to the
 * caller's counter, and the first failure ends the relay.
 */
#include "body_forward.h"

#include <algorithm>

namespace qm::core {

namespace {

constexpr std::size_t kChunkLineLimit = 4096;
constexpr auto kBodyWriteLimit = std::chrono::seconds(60);

// The count moves only after the whole piece is written, so a write that fails partway adds
// nothing.
net::awaitable<Status> write_counted(tcp::socket& to, std::string_view bytes,
                                     const std::function<void(std::size_t)>& count) {
  if (auto ec = co_await write_all(to, bytes, kBodyWriteLimit)) co_return fail("io.failed", ec.message());
  count(bytes.size());
  co_return Status{};
}

// Length 10 with 4 bytes buffered writes 4 and leaves 6 to go; if the next fill brings 9, only 6
// are taken and 3 stay in the buffer. Length 0 returns without reading.
net::awaitable<Status> forward_length(BufferedStream& from, tcp::socket& to, std::uint64_t length,
                                      const std::function<void(std::size_t)>& count, Clock::duration idle) {
  std::uint64_t left = length;
  while (left > 0) {
    if (from.buffer().empty()) {
      ErrorCode ec = co_await from.fill(idle);
      if (ec == net::error::timed_out) co_return fail("io.timeout");
      if (ec == net::error::eof) co_return fail("io.closed");
      if (ec) co_return fail("io.failed", ec.message());
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, from.buffer().size()));
    auto status = co_await write_counted(to, std::string_view(from.buffer()).substr(0, take), count);
    if (!status) co_return status;
    from.buffer().erase(0, take);
    left -= take;
  }
  co_return Status{};
}

net::awaitable<Status> forward_chunked(BufferedStream& from, tcp::socket& to,
                                       const std::function<void(std::size_t)>& count, Clock::duration idle) {
  for (;;) {
    CO_ASSIGN_OR_RETURN(auto line, co_await from.read_line(kChunkLineLimit, idle));
    // Parsed before it is passed on, so a malformed size line never reaches the receiver.
    CO_ASSIGN_OR_RETURN(auto size, parse_chunk_size(line));
    line += "\r\n";
    auto status = co_await write_counted(to, line, count);
    if (!status) co_return status;
    // The zero chunk has no data and no line end of its own; the trailer loop below takes over.
    if (size == 0) break;
    status = co_await forward_length(from, to, size, count, idle);
    if (!status) co_return status;
    CO_ASSIGN_OR_RETURN(auto end, co_await from.read_line(kChunkLineLimit, idle));
    if (!end.empty()) co_return fail("http.badChunk", "data after a chunk");
    status = co_await write_counted(to, "\r\n", count);
    if (!status) co_return status;
  }
  // Trailer lines up to the empty line that ends the message.
  for (int lines = 0; lines < 100; ++lines) {
    CO_ASSIGN_OR_RETURN(auto trailer, co_await from.read_line(kChunkLineLimit, idle));
    // Must be taken before the line end is appended, after which no line is empty.
    bool last = trailer.empty();
    trailer += "\r\n";
    auto status = co_await write_counted(to, trailer, count);
    if (!status || last) co_return status;
  }
  co_return fail("http.badChunk", "too many trailer lines");
}

net::awaitable<Status> forward_until_close(BufferedStream& from, tcp::socket& to,
                                           const std::function<void(std::size_t)>& count, Clock::duration idle) {
  for (;;) {
    if (!from.buffer().empty()) {
      auto status = co_await write_counted(to, from.buffer(), count);
      if (!status) co_return status;
      from.buffer().clear();
    }
    ErrorCode ec = co_await from.fill(idle);
    if (ec == net::error::eof) {
      // Input that arrived together with the end of stream goes round once more to be written.
      if (!from.buffer().empty()) continue;
      co_return Status{};
    }
    if (ec == net::error::timed_out) co_return fail("io.timeout");
    if (ec) co_return fail("io.failed", ec.message());
  }
}

}  // namespace

net::awaitable<Status> forward_body(BufferedStream& from, tcp::socket& to, BodyFraming framing,
                                    const std::function<void(std::size_t)>& count, Clock::duration idle) {
  switch (framing.kind) {
    case BodyKind::kNone:
      co_return Status{};
    case BodyKind::kLength:
      co_return co_await forward_length(from, to, framing.length, count, idle);
    case BodyKind::kChunked:
      co_return co_await forward_chunked(from, to, count, idle);
    case BodyKind::kUntilClose:
      co_return co_await forward_until_close(from, to, count, idle);
  }
  co_return Status{};
}

}  // namespace qm::core
