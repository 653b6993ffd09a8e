#pragma once

// Opening the outgoing side of a proxied connection through a leaf outbound.
// The loopback rule is checked before any socket exists: a target (or an
// upstream proxy) that is not on loopback is refused without a connection
// attempt. Error keys:
//   "dial.notLoopback"  the target or the upstream is not a loopback address
//   "dial.blocked"      the outbound is a block outbound
//   "dial.refused"      the outbound's refuse knob is set
//   "dial.failed"       connecting (or the upstream's CONNECT) failed
//   "dial.timeout"      no connection within the connect limit

#include <string>

#include "address.h"
#include "config.h"
#include "stream_io.h"

namespace qm::core {

struct Dialed {
  tcp::socket socket;
  std::string pending;  // bytes an upstream proxy sent right after its answer
};

inline constexpr auto kConnectLimit = std::chrono::seconds(10);

net::awaitable<Result<Dialed>> dial(const Outbound& leaf, const HostPort& target);

// A plain TCP connection to a loopback endpoint within `limit`.
net::awaitable<Result<tcp::socket>> connect_loopback(const HostPort& target, Clock::duration limit);

}  // namespace qm::core
