#pragma once

// The recent-log buffer: the newest 200 lines that the front end's log page
// shows, each "<local time %Y-%m-%d %H:%M:%S>  <message>". The client's own
// lines (what it did, and what the user did through it) and the sidecars'
// output (the core's and the TUN service's lines, one or more for every
// connection, the client's own checks through the proxy among them) share
// the 200 places: once the buffer is full, each keeps at least its newest
// 100, so a chatty core never pushes out a connect, a switch or an error,
// and a burst of the client's own lines never all of the core's. The
// application log (the file) gets every line.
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
// The places each origin keeps once the buffer is full (when the other
// writes more).
inline constexpr std::size_t kLogShareLines = kLogBufferLines / 2;

enum class LogOrigin {
  kClient,   // the client's own lines (message keys, its own texts)
  kSidecar,  // a line the core or the TUN service wrote
};
// A core that never writes a line feed must not exhaust memory: longer
// messages keep their first 64 KiB and get a visible mark.
inline constexpr std::size_t kMaxLogMessageBytes = 64 * 1024;

class LogBuffer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogBuffer();
  // For tests: the time stamps come from `clock`.
  explicit LogBuffer(Clock clock);

  // Stamps `message` with the current local time and appends it. Once more
  // than 200 are held, the oldest line of the origin that holds more than
  // its share goes. The time is read under the lock, so the buffer's order
  // is the order of its time stamps. Never fails.
  void append(std::string_view message, LogOrigin origin = LogOrigin::kClient);

  // A copy of the lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  struct Line {
    std::string text;
    LogOrigin origin;
  };
  struct Lines {
    std::deque<Line> lines;
    std::size_t sidecar = 0;  // how many of them are kSidecar
  };

  Clock clock_;
  mutable PoisonMutex<Lines> lines_;
};

// Logs `message` at level info (before the buffer's lock is taken), then
// appends it to `buffer`. Never fails.
void append_log_line(LogBuffer& buffer, std::string_view message, LogOrigin origin = LogOrigin::kClient);

// `message` cut to kMaxLogMessageBytes at a UTF-8 character boundary, with
// " [… N bytes truncated]" appended when anything was cut.
std::string cap_log_message(std::string_view message);

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string format_local_time(std::chrono::system_clock::time_point time);

}  // namespace qm
