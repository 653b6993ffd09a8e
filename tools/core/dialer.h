#pragma once

// Opening the outgoing side of a proxied connection through a leaf outbound.
// The loopback rule is checked before any socket exists: a target (or an
// upstream proxy) that is not on loopback is refused without a connection
// attempt. Error keys:
//   "dial.notLoopback"  the target or the upstream is not a loopback address
//   "dial.blocked"      the outbound is a block outbound
//   "dial.refused"      the outbound's refuse knob is set (or a detour's)
//   "dial.failed"       connecting (or the upstream's CONNECT) failed, or a
//                       detour names no outbound or comes back to one
//   "dial.timeout"      no connection within the connect limit

#include <string>
#include <vector>

#include "address.h"
#include "config.h"
#include "router.h"
#include "stream_io.h"

namespace qm::core {

struct Dialed {
  tcp::socket socket;
  std::string pending;  // bytes an upstream proxy sent right after its answer
  // The outbounds the connection was dialled through (`detour`), outermost
  // first; the leaf itself is not among them.
  std::vector<std::string> through;
};

inline constexpr auto kConnectLimit = std::chrono::seconds(10);

// As the real core dials: an outbound with a `detour` opens its connection
// through that outbound (a group there through the member it uses), which
// may have a detour in turn. The stand-in speaks no proxy protocol, so an
// outbound of a proxy type goes where it would take the connection (the
// target) and only an HTTP upstream's CONNECT is real.
net::awaitable<Result<Dialed>> dial(const Router& router, const Outbound& leaf, const HostPort& target);

// The leaf and the outbounds its detours lead through, in dial order; a
// detour naming no outbound or coming back to one on the way fails.
Result<std::vector<const Outbound*>> detour_chain(const Router& router, const Outbound& leaf);

// A plain TCP connection to a loopback endpoint within `limit`.
net::awaitable<Result<tcp::socket>> connect_loopback(const HostPort& target, Clock::duration limit);

}  // namespace qm::core
