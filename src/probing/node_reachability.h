#pragma once

// Whether a node's server can be reached from this machine, and how long a
// TCP connection to it takes: the host is resolved, the first four
// addresses are tried in the resolver's order with 900 ms each, and the
// first connection made is closed at once. No proxy, no core, no byte sent.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace qm::probing {

inline constexpr std::size_t kMaxNodeHostBytes = 253;
inline constexpr std::size_t kNodeAddressesTried = 4;
inline constexpr std::chrono::milliseconds kNodeConnectTimeout{900};

// Milliseconds from before the resolution to the first connection made.
// Errors: "native.nodeAddressInvalid" (host empty or over 253 bytes, port
// 0), "native.nodeResolveFailed" {error} (the resolver's text),
// "native.nodeConnectTimeout" (none of the first four addresses accepted in
// time, for whatever reason, or the resolver gave none). Blocks.
Result<std::uint32_t> probe_node(std::string_view host, std::uint16_t port);

}  // namespace qm::probing
