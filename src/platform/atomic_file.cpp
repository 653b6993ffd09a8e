#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/messages.h"
#include "platform/posix_util.h"
#include "platform/random.h"

namespace qm {

namespace {

constexpr std::size_t kMaxTemporaryNames = 65536;
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result; a failed close after a write can mean
  // lost data on some file systems.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Status create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(platform::os_error_text(ENOTDIR), dir.string());
  }
  if (errno != ENOENT) {
    int err = errno;
    return fail(platform::os_error_text(err), dir.string());
  }
  std::filesystem::path parent = dir.parent_path();
  if (parent != dir) RETURN_IF_ERROR(create_private_directories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int err = errno;
    return fail(platform::os_error_text(err), dir.string());
  }
  return {};
}

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string at_path(const std::string& text, const std::filesystem::path& path) {
  return fmt::format("{} at path \"{}\"", text, path.string());
}

// Writes, flushes and renames an already created temporary file.
Status fill_and_rename(int dir_fd, Fd& file, const std::string& temp_name, const std::filesystem::path& temp_path,
                       const std::string& target_name, std::string_view bytes) {
  if (Status written = write_all(file.get(), bytes); !written) {
    return fail(at_path(written.error().key, temp_path));
  }
  if (::fsync(file.get()) != 0) return fail(at_path(platform::os_error_text(errno), temp_path));
  if (file.close() != 0) return fail(at_path(platform::os_error_text(errno), temp_path));
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, target_name.c_str()) != 0) {
    return fail("failed to persist temporary file: " + platform::os_error_text(errno));
  }
  return {};
}

}  // namespace

std::string random_alphanumeric(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // 248 = 4 * 62: dropping bytes above it keeps every character equally likely.
    for (unsigned char b : platform::random_bytes(n)) {
      if (b >= 248 || out.size() == n) continue;
      out += kNameAlphabet[b % kNameAlphabet.size()];
    }
  }
  return out;
}

std::string random_temporary_name() { return ".tmp" + random_alphanumeric(6); }

Status atomic_write_file_for_testing(const std::filesystem::path& path, std::string_view bytes,
                                     const std::function<std::string()>& next_name) {
  std::filesystem::path file_name = path.filename();
  if (path.empty() || file_name.empty() || file_name == "." || file_name == "..") {
    return fail("native.cachePathInvalid", path.string());
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(create_private_directories(dir));

  // Everything below goes through one directory descriptor, so a directory
  // renamed or replaced meanwhile cannot redirect the temporary file.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    int err = errno;
    return fail(platform::os_error_text(err), dir.string());
  }

  std::string temp_name;
  Fd file;
  for (std::size_t tries = 0;; ++tries) {
    if (tries == kMaxTemporaryNames) return fail("too many temporary files exist", dir.string());
    temp_name = next_name();
    int fd = ::openat(dir_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    if (errno == EEXIST) continue;
    int err = errno;
    return fail(at_path(platform::os_error_text(err), dir / temp_name));
  }

  Status done = fill_and_rename(dir_fd.get(), file, temp_name, dir / temp_name, file_name.string(), bytes);
  if (!done) {
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return done;
  }
  // The rename has happened: the target holds the new bytes whatever this
  // flush answers, so its failure cannot be reported as "old file kept".
  if (::fsync(dir_fd.get()) != 0) {
    int err = errno;
    spdlog::warn("flushing directory {} after replacing {} failed: {}", dir.string(), file_name.string(),
                 platform::os_error_text(err));
  }
  return {};
}

Status atomic_write_file(const std::filesystem::path& path, std::string_view bytes) {
  return atomic_write_file_for_testing(path, bytes, random_temporary_name);
}

}  // namespace qm
