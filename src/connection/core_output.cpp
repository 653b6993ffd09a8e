#include "connection/core_output.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/thread_name.h"
#include "sidecar/check_reason.h"

namespace qm {

namespace {

constexpr std::array<std::string_view, 4> kSeverityWords = {"ERROR", "WARN", "FATAL", "PANIC"};

bool names_severity(std::string_view line) {
  for (std::string_view word : kSeverityWords) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Strict UTF-8. When `allow_cut_tail` is set, a character cut short at the
// very end is accepted: the line was cut there on purpose.
bool valid_utf8(std::string_view text, bool allow_cut_tail) {
  while (!text.empty()) {
    std::optional<Utf8Char> c = decode_utf8(text);
    if (!c) return allow_cut_tail && is_cut_utf8_char(text);
    text.remove_prefix(c->length);
  }
  return true;
}

// The length of `text` without a character cut short at its end, which is
// where the cap may have cut a line. Only the last three bytes can start one.
std::size_t complete_prefix(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    std::size_t start = text.size() - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    return is_cut_utf8_char(text.substr(start)) ? start : text.size();
  }
  return text.size();
}

// The start of a line of `total` bytes whose first bytes are `kept`, with a
// mark that says how many were cut; the whole stays within
// kMaxLogMessageBytes so the log buffer keeps it as it is.
std::string with_truncation_mark(std::string_view kept, std::uint64_t total) {
  std::size_t keep = kept.size();
  std::string mark;
  // The mark's length depends on the count it shows; two rounds settle it.
  for (int round = 0; round < 2; ++round) {
    mark = fmt::format(" [… {} bytes truncated]", total - keep);
    // One byte spare: the count may gain a digit when the cut moves back
    // to a character boundary below.
    keep = std::min(kept.size(), kMaxLogMessageBytes - mark.size() - 1);
  }
  keep = complete_prefix(kept.substr(0, keep));
  return std::string(kept.substr(0, keep)) + fmt::format(" [… {} bytes truncated]", total - keep);
}

// One line being assembled: its first bytes up to the cap, and how many
// more were dropped.
struct PendingLine {
  std::string kept;
  std::uint64_t dropped = 0;

  void add(std::string_view bytes) {
    std::size_t room = kMaxLogMessageBytes - std::min(kept.size(), kMaxLogMessageBytes);
    std::size_t take = std::min(room, bytes.size());
    kept.append(bytes.substr(0, take));
    dropped += bytes.size() - take;
  }
  bool empty() const { return kept.empty() && dropped == 0; }
  void clear() {
    kept.clear();
    dropped = 0;
  }
};

class LineSink {
 public:
  LineSink(std::shared_ptr<LogBuffer> logs, std::shared_ptr<CoreFatalLine> fatal)
      : logs_(std::move(logs)), fatal_(std::move(fatal)) {
    limiter_.window_start = std::chrono::steady_clock::now();
  }

  // False once the pipe has shown bytes that are not UTF-8.
  bool accepting() const { return accepting_; }

  void finish_line(PendingLine& line, bool had_newline) {
    std::string text = std::move(line.kept);
    bool truncated = line.dropped > 0;
    if (!truncated) {
      if (had_newline && !text.empty() && text.back() == '\r') text.pop_back();
    }
    if (!valid_utf8(text, truncated)) {
      accepting_ = false;
      return;
    }
    if (truncated) text = with_truncation_mark(text, text.size() + line.dropped);
    if (text.empty()) return;
    // Before the limiter: the reason must survive a burst.
    if (fatal_) fatal_->offer(text);
    LimitDecision decision = limit_core_log_line(limiter_, std::chrono::steady_clock::now(), text);
    if (decision.summary) append_log_line(*logs_, *decision.summary, LogOrigin::kSidecar);
    if (decision.pass) append_log_line(*logs_, text, LogOrigin::kSidecar);
  }

  void finish() {
    if (std::optional<std::string> summary = take_log_limit_summary(limiter_)) {
      append_log_line(*logs_, *summary, LogOrigin::kSidecar);
    }
    if (fatal_) fatal_->pipe_ended();
  }

 private:
  std::shared_ptr<LogBuffer> logs_;
  std::shared_ptr<CoreFatalLine> fatal_;
  LogRateLimiter limiter_;
  bool accepting_ = true;
};

}  // namespace

void CoreFatalLine::offer(std::string_view line) {
  // The check's reading takes ERROR lines too; a start goes on past those.
  if (line.find("FATAL") == std::string_view::npos && line.find("PANIC") == std::string_view::npos) return;
  std::lock_guard hold(mutex_);
  if (reason_) return;
  reason_ = first_error_line(line);
}

void CoreFatalLine::pipe_ended() {
  {
    std::lock_guard hold(mutex_);
    if (open_pipes_ > 0) --open_pipes_;
  }
  ended_.notify_all();
}

std::optional<std::string> CoreFatalLine::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock hold(mutex_);
  ended_.wait_until(hold, deadline, [this] { return open_pipes_ == 0; });
  return reason_;
}

std::string log_limit_summary_text(std::uint64_t omitted) {
  return fmt::format("[log-rate-limit] omitted {} core log lines during a burst", omitted);
}

LimitDecision limit_core_log_line(LogRateLimiter& limiter, std::chrono::steady_clock::time_point now,
                                  std::string_view line) {
  LimitDecision decision;
  if (now - limiter.window_start >= std::chrono::seconds(1)) {
    limiter.window_start = now;
    limiter.ordinary = 0;
    limiter.level = 0;
    decision.summary = take_log_limit_summary(limiter);
  }
  bool level = names_severity(line);
  std::uint64_t& count = level ? limiter.level : limiter.ordinary;
  std::uint64_t limit = level ? kLevelLinesPerWindow : kOrdinaryLinesPerWindow;
  if (count < limit) {
    ++count;
    decision.pass = true;
  } else {
    ++limiter.omitted;
  }
  return decision;
}

std::optional<std::string> take_log_limit_summary(LogRateLimiter& limiter) {
  if (limiter.omitted == 0) return std::nullopt;
  std::string summary = log_limit_summary_text(limiter.omitted);
  limiter.omitted = 0;
  return summary;
}

namespace {

// Wakes the reader's wait when its task is asked to stop, so a pipe that a
// stray grandchild of the core keeps open cannot hold the reader (and the
// join of its task) forever.
class StopWake {
 public:
  explicit StopWake(std::stop_token token)
      : token_(std::move(token)),
        event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        callback_(token_, Poke{event_.get()}) {}

  // True once `fd` has something to read (or has ended); false when the
  // stop was requested.
  bool readable(int fd) {
    for (;;) {
      if (token_.stop_requested()) return false;
      pollfd entries[2] = {{fd, POLLIN, 0}, {event_.get(), POLLIN, 0}};
      int n = ::poll(entries, event_.valid() ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (token_.stop_requested()) return false;
      return true;
    }
  }

 private:
  struct Poke {
    int fd;
    void operator()() const {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(fd, &one, sizeof one);
      (void)ignored;
    }
  };
  std::stop_token token_;
  platform::UniqueFd event_;
  std::stop_callback<Poke> callback_;
};

}  // namespace

void core_output_reader(platform::UniqueFd pipe, std::shared_ptr<LogBuffer> logs, std::stop_token stop,
                        std::shared_ptr<WakeSignal> on_output, std::shared_ptr<CoreFatalLine> fatal) {
  // The connect waiting for the core learns of every chunk (the core says
  // when its inbounds listen) and of the end (the core exited) at once.
  struct NotifyAtEnd {
    WakeSignal* signal;
    ~NotifyAtEnd() {
      if (signal) signal->notify();
    }
  } at_end{on_output.get()};
  LineSink sink(std::move(logs), std::move(fatal));
  PendingLine line;
  StopWake wake(std::move(stop));
  std::array<char, kCoreReadBufferBytes> buffer;
  while (wake.readable(pipe.get())) {
    Result<std::size_t> n = platform::read_some(pipe, buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    if (!sink.accepting()) continue;  // drain only
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty() && sink.accepting()) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.add(chunk);
        break;
      }
      line.add(chunk.substr(0, lf));
      sink.finish_line(line, true);
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
    // After the lines are in the log, so a waiter that looks finds them.
    if (on_output) on_output->notify();
  }
  if (sink.accepting() && !line.empty()) sink.finish_line(line, false);
  pipe.reset();
  sink.finish();
}

std::shared_ptr<CoreFatalLine> attach_core_output(platform::ChildProcess& child, const std::shared_ptr<LogBuffer>& logs,
                                                  TaskGroup& tasks, const std::shared_ptr<WakeSignal>& on_output) {
  auto fatal = std::make_shared<CoreFatalLine>(2);
  std::array<platform::UniqueFd, 2> pipes = {child.take_stdout(), child.take_stderr()};
  for (platform::UniqueFd& pipe : pipes) {
    if (!pipe.valid()) {
      fatal->pipe_ended();
      continue;
    }
    // The task owns the pipe from here; a shared holder lets the pipe close
    // here when no task could be made.
    auto owned = std::make_shared<platform::UniqueFd>(std::move(pipe));
    Result<std::stop_source> started = tasks.start([owned, logs, on_output, fatal](std::stop_token stop) {
      platform::name_this_thread("qm-core-output");
      core_output_reader(std::move(*owned), logs, std::move(stop), on_output, fatal);
    });
    if (!started) {
      // The pipe closes here; the core may then die of SIGPIPE, which the
      // supervisor sees like any other exit.
      append_log_line(*logs, fmt::format("core output reader could not start: {}", started.error().text()));
      fatal->pipe_ended();
    }
  }
  return fatal;
}

}  // namespace qm
