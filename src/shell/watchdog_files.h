#pragma once

// The files the client and its watchdog share in the data directory: the
// marker directory "watchdog-XXXXXX" with its "normal-exit" file, and the
// crash logs. Client and watchdog share nothing else but the restart budget
// (watchdog_budget.h) and the connection intent.
//
// The marker directory is taken by descriptor: it is opened once without
// following a symbolic link, checked to be the directory that was validated,
// and every later look-up or removal goes through that descriptor, so a
// directory swapped for a link afterwards cannot redirect a deletion.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace qm::watchdog {

inline constexpr std::string_view kMarkerPrefix = "watchdog-";
inline constexpr std::string_view kNormalExitFile = "normal-exit";
inline constexpr std::string_view kCrashLogDir = "crash-logs";

// True only when both paths exist, the canonical marker directory sits
// directly in the canonical data directory, its name is UTF-8 of at least 9
// bytes beginning with "watchdog-", and the marker path as given is itself a
// directory, not a symbolic link.
bool validate_watchdog_args(const std::filesystem::path& marker_dir, const std::filesystem::path& data_dir);

// Creates "watchdog-" + 6 random characters (A-Z, a-z, 0-9) in `data_dir`
// with mode 0700; a name that exists already is drawn again. Errors carry
// the system error's text.
Result<std::filesystem::path> create_marker_dir(const std::filesystem::path& data_dir);

// Removes the marker directories that no watchdog holds any more (both
// processes were killed, so nobody cleared them): directories named
// "watchdog-…" directly in `data_dir` that can be locked, with their
// "normal-exit" file. A held one, links and other names stay; failures are
// ignored. Answers how many went. Run by the client before it makes its own
// marker (one client per data directory).
std::size_t remove_abandoned_marker_dirs(const std::filesystem::path& data_dir);

class MarkerDir {
 public:
  // Validates (validate_watchdog_args) and opens the marker directory, and
  // holds it (a shared lock for as long as this object lives) so that no
  // clean-up takes it away. Fails with "invalid watchdog arguments".
  static Result<MarkerDir> open(const std::filesystem::path& marker_dir, const std::filesystem::path& data_dir);

  MarkerDir(MarkerDir&& other) noexcept = default;
  MarkerDir& operator=(MarkerDir&&) = delete;
  MarkerDir(const MarkerDir&) = delete;
  MarkerDir& operator=(const MarkerDir&) = delete;

  // Whether an entry "normal-exit" exists (of any kind; links not followed).
  bool has_normal_exit() const;

  // Deletes "normal-exit", then removes the directory when it is empty and
  // its name still refers to the directory that was opened. Failures are
  // ignored.
  void clear() const;

 private:
  MarkerDir(platform::UniqueFd dir, platform::UniqueFd parent, std::string name)
      : dir_(std::move(dir)), parent_(std::move(parent)), name_(std::move(name)) {}
  platform::UniqueFd dir_;
  platform::UniqueFd parent_;
  std::string name_;
};

// Appends `text` as one line, stamped with the local time
// ("%Y-%m-%d %H:%M:%S", two spaces, the text), to the daily file
// "runtime-%Y-%m-%d.log" in "crash-logs" inside `data_dir` (directory 0700,
// file 0600) through the runtime log (system_tools/runtime_log.h), which
// also removes files a week old. Every failure is ignored. Takes no lock and
// does one write() per line, so it is usable from the terminate path of a
// failing thread.
void write_crash_log(const std::filesystem::path& data_dir, std::string_view text);

// The daily file name for a date written "%Y-%m-%d".
std::string crash_log_file_name(std::string_view date);

}  // namespace qm::watchdog
