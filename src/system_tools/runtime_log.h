#pragma once

// Daily runtime log files in one directory: "runtime-%Y-%m-%d.log" per local
// day, lines "%Y-%m-%d %H:%M:%S  text" (LF), files 7 days old or older
// pruned, and the newest 500 lines remembered (read back from the newest
// files when the log is opened, at most the last 256 KiB of each).
//
// Thread rules: a RuntimeLog is used under the lock of its SharedRuntimeLog.
// Other writers (processes, other logs) may append to the same day's file:
// every line is one append.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace qm {

inline constexpr std::size_t kRuntimeLogRecentLines = 500;
inline constexpr std::size_t kRuntimeLogReadBack = 262'144;
inline constexpr std::size_t kRuntimeLogLineChars = 1024;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class RuntimeLog {
 public:
  // Creates the directory, prunes, reads back the recent lines. Errors: the
  // system's text of the first failure.
  static Result<RuntimeLog> open(const std::filesystem::path& dir, WallClock clock = {});

  // Rotates to today's file when the local date changed (pruning again),
  // then appends the cleaned text (control characters removed, at most 1024
  // characters) as one stamped line. A failed write remembers nothing and
  // leaves the log usable.
  Status write(std::string_view text);

  const std::deque<std::string>& recent_lines() const { return recent_; }

 private:
  RuntimeLog(std::filesystem::path dir, WallClock clock, std::deque<std::string> recent)
      : dir_(std::move(dir)), clock_(std::move(clock)), recent_(std::move(recent)) {}
  Status rotate(const std::string& today);

  std::filesystem::path dir_;
  WallClock clock_;
  std::deque<std::string> recent_;
  platform::UniqueFd file_;
  std::optional<std::string> date_;
};

struct SharedRuntimeLog {
  explicit SharedRuntimeLog(RuntimeLog opened) : log(std::move(opened)) {}
  std::mutex mutex;
  RuntimeLog log;
};
Result<std::shared_ptr<SharedRuntimeLog>> runtime_log_open(const std::filesystem::path& dir, WallClock clock = {});

// The date of a runtime log file name ("runtime-2025-03-09.log"), or none.
std::optional<std::chrono::year_month_day> parse_runtime_log_date(const std::filesystem::path& file);

// Deletes regular runtime log files dated 7 or more days before `today`
// (files from the future stay; other files are never touched).
Status prune_runtime_logs(const std::filesystem::path& dir, std::chrono::year_month_day today);

// The text of a line as written: control characters removed, at most 1024
// characters (code points, not bytes).
std::string clean_runtime_log_text(std::string_view text);

}  // namespace qm
