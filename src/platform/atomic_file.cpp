#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/posix_util.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm {

namespace {

constexpr std::size_t kMaxTemporaryNames = 65536;

}  // namespace

Status create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(file_write_error(ENOTDIR, dir.string()));
  }
  if (errno != ENOENT) {
    int err = errno;
    return fail(file_write_error(err, dir.string()));
  }
  std::filesystem::path parent = dir.parent_path();
  if (parent != dir) RETURN_IF_ERROR(create_private_directories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int err = errno;
    return fail(file_write_error(err, "create " + dir.string()));
  }
  return {};
}

namespace {

// A write that stopped short without an errno is a device that took no
// more: reported as an I/O error.
int write_whole(int fd, std::string_view bytes) {
  platform::WriteAllOutcome written = platform::write_all(fd, bytes);
  if (written.complete(bytes)) return 0;
  return written.error != 0 ? written.error : EIO;
}

std::string at_path(std::string_view step, const std::filesystem::path& path) {
  return fmt::format("{} at path \"{}\"", step, path.string());
}

// Writes, flushes (when durable, or where a rename may reach the disk before
// the data it names) and renames an already created temporary file.
Status fill_and_rename(int dir_fd, platform::UniqueFd& file, const std::string& temp_name, const std::filesystem::path& temp_path,
                       const std::string& target_name, std::string_view bytes, WriteFlush flush) {
  if (int error = write_whole(file.get(), bytes); error != 0) {
    return fail(file_write_error(error, at_path("write", temp_path)));
  }
  bool flush_data = flush == WriteFlush::kDurable;
  if (!flush_data) {
    struct statfs where {};
    flush_data = ::fstatfs(file.get(), &where) != 0 || !rename_follows_its_data(static_cast<std::uint64_t>(where.f_type));
  }
  // errno is read before the detail is composed, which may change it.
  if (flush_data && ::fsync(file.get()) != 0) {
    int err = errno;
    return fail(file_write_error(err, at_path("flush", temp_path)));
  }
  if (file.close() != 0) {
    int err = errno;
    return fail(file_write_error(err, at_path("close", temp_path)));
  }
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, target_name.c_str()) != 0) {
    int err = errno;
    return fail(file_write_error(err, at_path("failed to persist temporary file", temp_path)));
  }
  return {};
}

}  // namespace

bool rename_follows_its_data(std::uint64_t file_system_magic) {
  switch (file_system_magic) {
    case 0xEF53:      // ext2/3/4: auto_da_alloc writes a file out before a rename over another commits
    case 0x9123683E:  // btrfs: the same for a rename over an existing file
    case 0x01021994:  // tmpfs: nothing survives a power loss anyway
      return true;
    default:
      return false;
  }
}

std::string random_temporary_name() { return std::string(kTemporaryPrefix) + platform::random_alphanumeric(6); }

namespace {

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + 6 || !name.starts_with(kTemporaryPrefix)) return false;
  for (char c : name.substr(kTemporaryPrefix.size())) {
    bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!is_temporary_name(name)) continue;
    // O_NOFOLLOW: a link named like ours is not ours, whatever it names;
    // O_NONBLOCK: a FIFO named like ours must not hold the start.
    platform::UniqueFd file(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) continue;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto written = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
    if (min_age.count() > 0 && now - written < min_age) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Status atomic_write_file_with_names(const std::filesystem::path& path, std::string_view bytes,
                                    const TemporaryNames& next_name, WriteFlush flush) {
  std::filesystem::path file_name = path.filename();
  if (path.empty() || file_name.empty() || file_name == "." || file_name == "..") {
    return fail(keys::kCachePathInvalid, path.string());
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(create_private_directories(dir));

  // Everything below goes through one directory descriptor, so a directory
  // renamed or replaced meanwhile cannot redirect the temporary file.
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    int err = errno;
    return fail(file_write_error(err, "open " + dir.string()));
  }

  std::string temp_name;
  platform::UniqueFd file;
  for (std::size_t tries = 0;; ++tries) {
    if (tries == kMaxTemporaryNames) {
      return fail(file_write_error(EEXIST, "too many temporary files exist in " + dir.string()));
    }
    temp_name = next_name();
    int fd = ::openat(dir_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      file = platform::UniqueFd(fd);
      // Held until the descriptor closes after the rename: the clean-up of
      // leftovers skips a locked file. One it removed between our create
      // and this lock has no link any more: draw another name.
      struct stat info {};
      bool held = ::flock(file.get(), LOCK_EX) == 0 && ::fstat(file.get(), &info) == 0;
      if (held && info.st_nlink > 0) break;
      if (!held) ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
      file.reset();
      continue;
    }
    if (errno == EEXIST) continue;
    int err = errno;
    return fail(file_write_error(err, at_path("create", dir / temp_name)));
  }

  Status done = fill_and_rename(dir_fd.get(), file, temp_name, dir / temp_name, file_name.string(), bytes, flush);
  if (!done) {
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return done;
  }
  if (flush == WriteFlush::kReplaceOnly) return {};
  // The rename has happened: the target holds the new bytes whatever this
  // flush answers, so its failure cannot be reported as "old file kept".
  if (::fsync(dir_fd.get()) != 0) {
    int err = errno;
    spdlog::warn("flushing directory {} after replacing {} failed: {}", dir.string(), file_name.string(),
                 io_error_text(err));
  }
  return {};
}

Status atomic_write_file(const std::filesystem::path& path, std::string_view bytes) {
  return atomic_write_file_with_names(path, bytes, random_temporary_name);
}

Status flush_replaced_file(const std::filesystem::path& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid() || ::fsync(file.get()) != 0) {
    int err = errno;
    return fail(file_write_error(err, "flush " + path.string()));
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) {
    int err = errno;
    return fail(file_write_error(err, "flush " + dir.string()));
  }
  return {};
}

Status atomic_write_file_flushed(const std::filesystem::path& path, std::string_view bytes, WriteFlush flush) {
  return atomic_write_file_with_names(path, bytes, random_temporary_name, flush);
}

}  // namespace qm
