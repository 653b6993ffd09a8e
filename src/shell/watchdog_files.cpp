/*
 * Keeps track of one client run through a directory on disk that doubles as a lock. A fresh
 * directory is made under a random name; MarkerDir::open then validates it, opens it by descriptor
 * and takes a shared flock. The sweep for abandoned directories tries an exclusive lock on each
 * candidate, so a live MarkerDir shields its own directory. Removal goes by name, and is therefore
 * preceded by an inode comparison with the open descriptor. Crash lines take a separate path into
 * the runtime log.
 */
#include "shell/watchdog_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log_buffer.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/random.h"
#include "system_tools/runtime_log.h"

namespace qm::watchdog {

namespace {

namespace fs = std::filesystem;

constexpr int kMarkerNameAttempts = 256;

// Inode numbers repeat across file systems, so the device number has to match as well.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool validate_watchdog_args(const fs::path& marker_dir, const fs::path& data_dir) {
  std::error_code ec;
  fs::path marker = fs::canonical(marker_dir, ec);
  if (ec) return false;
  fs::path data = fs::canonical(data_dir, ec);
  if (ec) return false;
  // The root is its own parent, so "/" would pass the comparison below if the data directory were
  // "/" too.
  if (!marker.has_parent_path() || marker.parent_path() == marker) return false;
  // path::operator== compares component by component.
  if (marker.parent_path() != data) return false;
  std::string name = marker.filename().string();
  if (name.size() < 9 || !name.starts_with(kMarkerPrefix) || !is_valid_utf8(name)) return false;
  // canonical() has already resolved links, so only the path as given can reveal one: a link to a
  // good marker passes every check above and fails here.
  fs::file_status own = fs::symlink_status(marker_dir, ec);
  return !ec && own.type() == fs::file_type::directory;
}

Result<fs::path> create_marker_dir(const fs::path& data_dir) {
  for (int attempt = 0; attempt < kMarkerNameAttempts; ++attempt) {
    fs::path candidate = data_dir / (std::string(kMarkerPrefix) + platform::random_alphanumeric(6));
    // mkdir tests and claims the name in one step, so two callers cannot end up with the same
    // directory. Only a taken name is worth another draw; other errors end the loop at once.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return fail(io_error_text(errno), "create " + candidate.string());
  }
  return fail(io_error_text(EEXIST), "no free marker directory name in " + data_dir.string());
}

Result<MarkerDir> MarkerDir::open(const fs::path& marker_dir, const fs::path& data_dir) {
  constexpr const char* kInvalid = "invalid watchdog arguments";
  if (!validate_watchdog_args(marker_dir, data_dir)) return fail(kInvalid, marker_dir.string());
  std::error_code ec;
  fs::path canonical_data = fs::canonical(data_dir, ec);
  if (ec) return fail(kInvalid, data_dir.string());
  // The name comes from the canonical path because the given one may end in a step:
  // "watchdog-abc/x/.." has to yield "watchdog-abc" for the openat below.
  std::string name = fs::canonical(marker_dir, ec).filename().string();
  if (ec) return fail(kInvalid, marker_dir.string());

  platform::UniqueFd parent(::open(canonical_data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return fail(kInvalid, "open " + canonical_data.string());
  platform::UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(kInvalid, "open " + marker_dir.string());
  // The name was checked through paths; the descriptor must be that very
  // directory, or it was swapped between the check and the open.
  struct stat by_fd {}, by_path {};
  if (::fstat(dir.get(), &by_fd) != 0 || ::stat(marker_dir.c_str(), &by_path) != 0 || !same_inode(by_fd, by_path)) {
    return fail(kInvalid, "marker directory changed: " + marker_dir.string());
  }
  // Held for the watchdog's life; the kernel lets go when it dies.
  if (::flock(dir.get(), LOCK_SH) != 0) return fail(kInvalid, "lock " + marker_dir.string());
  return MarkerDir(std::move(dir), std::move(parent), name);
}

std::size_t remove_abandoned_marker_dirs(const fs::path& data_dir) {
  platform::UniqueFd parent(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  // If the listing cannot be started, the iterator equals the end and the result is 0.
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 9 || !name.starts_with(kMarkerPrefix)) continue;
    platform::UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    // The exclusive lock conflicts with the shared one from MarkerDir::open; LOCK_NB skips a held
    // directory instead of waiting for its watchdog to end.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a watchdog follows its client
    (void)::unlinkat(dir.get(), std::string(kNormalExitFile).c_str(), 0);
    struct stat ours {}, named {};
    if (::fstat(dir.get(), &ours) != 0 || ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(ours, named)) {
      continue;
    }
    // AT_REMOVEDIR succeeds only on an empty directory, so one with other entries stays and is not
    // counted.
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

bool MarkerDir::has_normal_exit() const {
  struct stat st {};
  // Any failed look-up, not just a missing entry, reads as no normal exit.
  return ::fstatat(dir_.get(), std::string(kNormalExitFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void MarkerDir::clear() const {
  (void)::unlinkat(dir_.get(), std::string(kNormalExitFile).c_str(), 0);
  struct stat ours {}, named {};
  if (::fstat(dir_.get(), &ours) != 0) return;
  // A second clear() ends here, as the name is already gone. While the descriptor is open the
  // inode cannot be reused, which keeps the comparison below reliable.
  if (::fstatat(parent_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!same_inode(ours, named)) return;
  (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::string crash_log_file_name(std::string_view date) { return fmt::format("runtime-{}.log", date); }

void write_crash_log(const fs::path& data_dir, std::string_view text) {
  // The runtime log of "crash-logs": opening it prunes the files a week old,
  // the write appends one stamped line to today's file (0600, directory 0700).
  Result<RuntimeLog> log = RuntimeLog::open(data_dir / kCrashLogDir);
  if (log) (void)log->write(text);
}

}  // namespace qm::watchdog
