#pragma once

// Copies bytes both ways between the client and the outgoing socket, counting
// them into the tracked connection. A direction that reaches end of stream
// half-closes the other side; an error, an idle period over the limit or a
// close from the controller ends both.

#include "connections.h"
#include "stream_io.h"

namespace qm::core {

struct RelayOptions {
  std::uint64_t rate_bps = 0;  // per direction; 0 = unlimited
  Clock::duration idle_limit = std::chrono::minutes(5);
};

net::awaitable<void> relay(tcp::socket& client, tcp::socket& upstream, TrackedConnection& tracked,
                           RelayOptions options);

// Paces a byte stream to a rate: chunk() caps the next read, pace() sleeps
// until the bytes so far are due.
class RateLimiter {
 public:
  explicit RateLimiter(std::uint64_t rate_bps) : rate_bps_(rate_bps), start_(Clock::now()) {}
  std::size_t chunk(std::size_t capacity) const;
  net::awaitable<void> pace(std::size_t bytes);

 private:
  std::uint64_t rate_bps_;
  Clock::time_point start_;
  std::uint64_t sent_ = 0;
};

}  // namespace qm::core
