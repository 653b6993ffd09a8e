#pragma once

// The recent-log buffer: the newest 200 lines that the front end's log page
// shows, each "<local time %Y-%m-%d %H:%M:%S>  <message>".
//
// Thread rules: the buffer has its own lock. It may be taken while the
// caller holds the connection record's lock; code that holds it never takes another lock.
// A lock left poisoned by a failed holder is used as it is: the lines are
// plain texts and stay consistent.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"

namespace qm {

inline constexpr std::size_t kLogBufferLines = 200;
// A core that never writes a line feed must not exhaust memory: longer
// messages keep their first 64 KiB and get a visible mark.
inline constexpr std::size_t kMaxLogMessageBytes = 64 * 1024;

class LogBuffer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogBuffer();
  // For tests: the time stamps come from `clock`.
  explicit LogBuffer(Clock clock);

  // Stamps `message` with the current local time and appends it; the oldest
  // line goes once more than 200 are held. The time is read under the lock,
  // so the buffer's order is the order of its time stamps. Never fails.
  void append(std::string_view message);

  // A copy of the lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  Clock clock_;
  mutable PoisonMutex<std::deque<std::string>> lines_;
};

// Logs `message` at level info (before the buffer's lock is taken), then
// appends it to `buffer`. Never fails.
void append_log_line(LogBuffer& buffer, std::string_view message);

// `message` cut to kMaxLogMessageBytes at a UTF-8 character boundary, with
// " [… N bytes truncated]" appended when anything was cut.
std::string cap_log_message(std::string_view message);

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string format_local_time(std::chrono::system_clock::time_point time);

}  // namespace qm
