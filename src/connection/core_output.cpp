#include "connection/core_output.h"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace qm {

namespace {

constexpr std::array<std::string_view, 4> kSeverityWords = {"ERROR", "WARN", "FATAL", "PANIC"};

bool names_severity(std::string_view line) {
  for (std::string_view word : kSeverityWords) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Strict UTF-8 (no overlongs, no surrogates, at most U+10FFFF). When
// `allow_cut_tail` is set, an incomplete sequence at the very end is
// accepted: the line was cut there on purpose.
bool valid_utf8(std::string_view text, bool allow_cut_tail) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= text.size()) return allow_cut_tail;
      auto next = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

// The length of `text` without an incomplete character at its end, which
// is where the cap may have cut a line.
std::size_t complete_prefix(std::string_view text) {
  std::size_t i = text.size();
  std::size_t continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return text.size();
  auto lead = static_cast<unsigned char>(text[i - 1]);
  if (lead < 0xC0) return text.size();
  std::size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return continuation < needed ? i - 1 : text.size();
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
  explicit LineSink(std::shared_ptr<LogBuffer> logs) : logs_(std::move(logs)) {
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
    LimitDecision decision = limit_core_log_line(limiter_, std::chrono::steady_clock::now(), text);
    if (decision.summary) append_log_line(*logs_, *decision.summary);
    if (decision.pass) append_log_line(*logs_, text);
  }

  void finish() {
    if (std::optional<std::string> summary = take_log_limit_summary(limiter_)) append_log_line(*logs_, *summary);
  }

 private:
  std::shared_ptr<LogBuffer> logs_;
  LogRateLimiter limiter_;
  bool accepting_ = true;
};

}  // namespace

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

void core_output_reader(platform::UniqueFd pipe, std::shared_ptr<LogBuffer> logs) {
  LineSink sink(std::move(logs));
  PendingLine line;
  std::array<char, kCoreReadBufferBytes> buffer;
  for (;;) {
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
  }
  if (sink.accepting() && !line.empty()) sink.finish_line(line, false);
  pipe.reset();
  sink.finish();
}

void attach_core_output(platform::ChildProcess& child, const std::shared_ptr<LogBuffer>& logs) {
  std::array<platform::UniqueFd, 2> pipes = {child.take_stdout(), child.take_stderr()};
  for (platform::UniqueFd& pipe : pipes) {
    if (!pipe.valid()) continue;
    try {
      std::thread(core_output_reader, std::move(pipe), logs).detach();
    } catch (const std::system_error& error) {
      // The pipe closes here; the core may then die of SIGPIPE, which the
      // supervisor sees like any other exit.
      append_log_line(*logs, fmt::format("core output reader could not start: {}", error.what()));
    }
  }
}

}  // namespace qm
