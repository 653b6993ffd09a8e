#pragma once

#include <string>

#include "core_state.h"
#include "stream_io.h"

namespace qm::core {

// Measures the members of one urltest group now and then every interval: the
// time to open a TCP connection to each member's server (loopback servers
// only; others stay unmeasured), plus the member's delay knob.
net::awaitable<void> urltest_loop(CoreState& state, std::string group);

}  // namespace qm::core
