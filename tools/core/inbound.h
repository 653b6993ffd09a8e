#pragma once

// A mixed inbound: SOCKS5 when the first byte is 5, the HTTP proxy otherwise.

#include "core_state.h"
#include "stream_io.h"

namespace qm::core {

net::awaitable<void> serve_mixed_client(CoreState& state, const Inbound& inbound, tcp::socket client);

}  // namespace qm::core
