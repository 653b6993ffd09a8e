#include "platform/resource_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix_util.h"

namespace qm::platform {

Result<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  // An unlimited hard limit is not a value the kernel takes for open files.
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kOpenFileCeiling
                                                  : std::min<rlim_t>(limit.rlim_max, kOpenFileCeiling);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return result;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  result.now = wanted;
  return result;
}

}  // namespace qm::platform
