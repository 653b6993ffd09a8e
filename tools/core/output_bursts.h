#pragma once

// Output bursts of the behaviour file: `count` lines of `text` on stdout or
// stderr, optionally paced, with CRLF ends, an invalid UTF-8 sequence, or no
// line feed after the last line.

#include <string>

#include "behaviour.h"
#include "stream_io.h"

namespace qm::core {

// The bytes of line `index` (0-based) of a burst.
std::string burst_line(const OutputBurst& burst, std::uint64_t index);

// Writes every byte, retrying short writes; false once the reader is gone.
bool write_fd(int fd, std::string_view bytes);

// Writes the bursts one after the other on the io_context (paced ones sleep
// between lines without blocking the proxy).
net::awaitable<void> play_bursts(std::vector<OutputBurst> bursts);

// The same, blocking, for the short modes.
void play_bursts_blocking(const std::vector<OutputBurst>& bursts);

}  // namespace qm::core
