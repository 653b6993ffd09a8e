#pragma once

#include <string>

#include "core_state.h"
#include "stream_io.h"

namespace qm::core {

// Measures the members of one measured group (url-test, fallback,
// load-balance) now and then every interval: the time to open a TCP
// connection to each member's server within the group's timeout, plus the
// member's delay knob. A member whose server does not answer, or whose
// refuse knob is set, is recorded as failed; members without a loopback
// server stay unmeasured.
net::awaitable<void> measure_loop(CoreState& state, std::string group);

}  // namespace qm::core
