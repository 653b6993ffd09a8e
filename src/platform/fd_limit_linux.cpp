/*
 * Reads and raises the process's open-file limit through getrlimit and setrlimit, and counts open
 * descriptors; a limit that cannot be read is answered as 0.
 */
#include "platform/fd_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace qm::platform {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kOpenFileCeiling
                                                  : std::min<rlim_t>(limit.rlim_max, kOpenFileCeiling);
  // A soft limit already at or above the target is left alone, so this never lowers it.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

std::optional<std::uint64_t> open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the folder's own descriptor
}

std::uint64_t descriptor_reserve(std::uint64_t limit) {
  // For example, 256 gives 32 and is lifted to 64, 1,024 gives 128, and 1,048,576 is cut to 1,024.
  return std::clamp<std::uint64_t>(limit / 8, 64, 1024);
}

}  // namespace qm::platform
