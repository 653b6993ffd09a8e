/*
 * Builds a stamp from a single stat call, so its fields come from one look at the file, or none
 * when that call fails.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace qm::platform {

namespace {

// Widened before multiplying; 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

}  // namespace

std::optional<FileStamp> stamp_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

}  // namespace qm::platform
