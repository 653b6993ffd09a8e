#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

std::unexpected<FileReadError> read_error(FileReadFailure failure, std::string text) {
  return std::unexpected(FileReadError{failure, std::move(text)});
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes, FinalLink final_link) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before the type
  // check refuses it. O_NOCTTY: a terminal never becomes ours by a read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (final_link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    int error = errno;
    if (error == ENOENT) return read_error(FileReadFailure::kMissing, io_error_text(error));
    if (error == ELOOP && final_link == FinalLink::kRefuse) {
      return read_error(FileReadFailure::kNotRegular, "a symbolic link");
    }
    return read_error(FileReadFailure::kSystem, io_error_text(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return read_error(FileReadFailure::kSystem, io_error_text(errno));
  if (!S_ISREG(info.st_mode)) return read_error(FileReadFailure::kNotRegular, "not a regular file");
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return read_error(FileReadFailure::kTooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  // One byte past the limit tells a file that grew past it from one at it.
  Result<std::string> bytes = read_at_most(fd.get(), max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1);
  if (!bytes) return read_error(FileReadFailure::kSystem, bytes.error().detail);
  if (bytes->size() > max_bytes) {
    return read_error(FileReadFailure::kTooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  return std::move(*bytes);
}

Result<std::string> read_regular_file_or_fail(const std::filesystem::path& path, std::size_t max_bytes,
                                              FinalLink final_link) {
  auto bytes = read_regular_file(path, max_bytes, final_link);
  if (bytes) return std::move(*bytes);
  if (bytes.error().failure == FileReadFailure::kTooLarge) return fail(keys::kFileTooLarge, path.string());
  return fail(keys::kFileReadFailed, path.string() + ": " + bytes.error().text);
}

Result<std::string> read_at_most(int fd, std::size_t max_bytes) {
  std::string bytes;
  // The size is only a hint for one allocation: the file may still grow or
  // shrink while it is read.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
  }
  char buffer[64 * 1024];
  while (bytes.size() < max_bytes) {
    std::size_t want = std::min(sizeof buffer, max_bytes - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(errno, keys::kFileReadFailed, "read"));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace qm::platform
