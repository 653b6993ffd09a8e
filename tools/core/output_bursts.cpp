/*
 * Writes scripted runs of text lines to file descriptors at a set pace. Both players build each
 * line with the same helper and write it before waiting, so they produce the same bytes; one waits
 * by suspending its coroutine, the other by blocking its thread. A failed write ends the whole
 * playback, including bursts not yet begun.
 */
#include "output_bursts.h"
#include "platform/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qm::core {

namespace {

// A lone continuation byte and a byte that never occurs in UTF-8.
constexpr std::string_view kInvalidUtf8 = "\x80\xFF";

// A rate of zero or less means no pause. Otherwise it is the time per line: 4 lines per second
// gives 0.25 s, or 250 ms. Dividing 1.0 keeps the fraction that integer division would lose.
Clock::duration line_gap(const OutputBurst& burst) {
  if (burst.lines_per_second <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / burst.lines_per_second));
}

}  // namespace

std::string burst_line(const OutputBurst& burst, std::uint64_t index) {
  std::string line = burst.text;
  if (burst.invalid_utf8) line.append(kInvalidUtf8);
  // Adding to the index avoids `count - 1`, which would wrap around for a count of 0. With a count
  // of 3, index 2 is the last line.
  bool last = index + 1 == burst.count;
  if (!(last && burst.no_final_newline)) line.append(burst.crlf ? "\r\n" : "\n");
  return line;
}

bool write_fd(int fd, std::string_view bytes) { return qm::platform::write_all(fd, bytes).complete(bytes); }

// Takes the bursts by value so that they live in the coroutine's frame; `burst` refers into that
// copy across each suspension.
net::awaitable<void> play_bursts(std::vector<OutputBurst> bursts) {
  for (const auto& burst : bursts) {
    auto gap = line_gap(burst);
    for (std::uint64_t i = 0; i < burst.count; ++i) {
      if (!write_fd(burst.fd, burst_line(burst, i))) co_return;
      // The pause also follows a burst's last line, so the next burst starts one gap later.
      if (gap > Clock::duration::zero()) co_await sleep_for(gap);
    }
  }
}

// A reference is enough here, since the caller waits until the playback is over.
void play_bursts_blocking(const std::vector<OutputBurst>& bursts) {
  for (const auto& burst : bursts) {
    auto gap = line_gap(burst);
    for (std::uint64_t i = 0; i < burst.count; ++i) {
      if (!write_fd(burst.fd, burst_line(burst, i))) return;
      if (gap > Clock::duration::zero()) std::this_thread::sleep_for(gap);
    }
  }
}

}  // namespace qm::core
