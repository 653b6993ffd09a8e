#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix_util.h"
#include "platform/unique_fd.h"

namespace qm::platform {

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
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::string> read_file_at_most(const std::filesystem::path& file, std::size_t max_bytes) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error_text(errno), file.string());
  // One byte past the limit tells a file at its limit from one over it.
  ASSIGN_OR_RETURN(std::string bytes, read_at_most(fd.get(), max_bytes + 1));
  if (bytes.size() > max_bytes) return fail("native.fileTooLarge", file.string());
  return bytes;
}

}  // namespace qm::platform
