#pragma once

// Moves a local core's standard output and standard error into the client's
// log, line by line, and keeps a chatty or failing core from flooding it: per
// pipe and per one-second window at most 200 ordinary lines and 50 lines that
// name a severity ("ERROR", "WARN", "FATAL", "PANIC", case-sensitive) get
// through; the rest is counted and reported in one summary line. Every line
// (the summary too) goes in as the core's (LogOrigin::kSidecar), which keeps
// a chatty core from pushing the client's own lines out of the recent ones.
//
// One reader task per pipe, in the record's task group. Each owns its pipe,
// its buffer and its limiter and shares only the LogBuffer, whose lock is the
// only one it takes, so a burst never waits for the record's lock. A reader ends
// when its pipe ends (the core exited), its read fails or its task is asked
// to stop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/log_buffer.h"
#include "base/task_group.h"
#include "connection/wake_signal.h"
#include "platform/child_process.h"

namespace qm {

inline constexpr std::uint64_t kOrdinaryLinesPerWindow = 200;
inline constexpr std::uint64_t kLevelLinesPerWindow = 50;
inline constexpr std::size_t kCoreReadBufferBytes = 8192;

struct LogRateLimiter {
  std::uint64_t ordinary = 0;
  std::uint64_t level = 0;
  std::uint64_t omitted = 0;
  std::chrono::steady_clock::time_point window_start;
};

struct LimitDecision {
  bool pass = false;
  std::optional<std::string> summary;  // logged before the line
};

// "[log-rate-limit] omitted N core log lines during a burst".
std::string log_limit_summary_text(std::uint64_t omitted);

// Opens a new window when a whole second has passed (handing out a pending
// summary), then lets `line` through while its budget lasts.
LimitDecision limit_core_log_line(LogRateLimiter& limiter, std::chrono::steady_clock::time_point now,
                                  std::string_view line);

// The pending summary, if any lines were held back; resets the count.
std::optional<std::string> take_log_limit_summary(LogRateLimiter& limiter);

// Why a core will not start, as it says so itself: the first line of its
// output that names FATAL or PANIC ("FATAL[0000] start service: ..."), read
// as the core's check's refusal is (sidecar/check_reason.h: the text after
// the severity, masked, capped). The core writes that line and exits; the
// readers of its pipes keep it here, and the connect that saw the core end
// waits for them to reach the ends of their pipes (where that line has been
// read) before it answers. Safe from any thread.
class CoreFatalLine {
 public:
  explicit CoreFatalLine(int pipes = 2) : open_pipes_(pipes) {}

  // Keeps `line`'s reason when it is the first line to name a fatal error.
  void offer(std::string_view line);
  // One reader has reached the end of its pipe (or never started).
  void pipe_ended();
  // The kept reason, once every pipe has ended or `deadline` has passed;
  // nothing when no line named a fatal error by then.
  std::optional<std::string> wait(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int open_pipes_;
  std::optional<std::string> reason_;
};

// The reader's body: lines of `pipe` into `logs` until the stream ends. A
// line loses one trailing LF and then one CR; empty lines are skipped; a last
// line without LF counts. Lines longer than kMaxLogMessageBytes keep their
// first 64 KiB with a truncation mark and are never held whole in memory.
// After a line that is not UTF-8 nothing more of this pipe is logged, but the
// pipe is still drained to its end: closing it would kill the core with
// SIGPIPE at its next write. A stop ends the reading at once. The pending
// summary is logged at the end. `on_output`, when given, is notified after
// every chunk read and once at the end; `fatal`, when given, is offered every
// line and told when the pipe has ended.
void core_output_reader(platform::UniqueFd pipe, std::shared_ptr<LogBuffer> logs, std::stop_token stop = {},
                        std::shared_ptr<WakeSignal> on_output = nullptr, std::shared_ptr<CoreFatalLine> fatal = nullptr);

// Starts one reader task per pipe of `child` (those not taken yet). A task
// that cannot be started leaves its pipe to be closed here, and the reason
// is logged. Answers what the core said of a fatal error, for two pipes.
std::shared_ptr<CoreFatalLine> attach_core_output(platform::ChildProcess& child, const std::shared_ptr<LogBuffer>& logs,
                                                  TaskGroup& tasks, const std::shared_ptr<WakeSignal>& on_output = nullptr);

}  // namespace qm
