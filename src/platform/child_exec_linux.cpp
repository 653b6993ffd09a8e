/*
 * Works through the child's last steps in a fixed order and gives back errno at the first one that
 * fails, since nothing can report once the program has been replaced.
 */
#include "platform/child_exec.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_util.h"

namespace qm::platform {

int exec_child(const ChildExec& exec) {
  reset_signals_for_exec();
  for (int target = 0; target < 3; ++target) {
    int source = exec.stdio[static_cast<std::size_t>(target)];
    if (source == kStdioInherit) continue;
    if (source == kStdioNullDevice) {
      int null = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0) return errno;
      // open answers the lowest free number, so with `target` closed it may return `target`
      // itself, which must then stay open.
      if (null != target && (::dup2(null, target) < 0 || ::close(null) != 0)) return errno;
      continue;
    }
    if (::dup2(source, target) < 0) return errno;
  }
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    if (exec.fallback_max_fd <= 0) return errno;
    for (int fd = 3; fd < exec.fallback_max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(exec.program, exec.argv, exec.envp);
  return errno;
}

}  // namespace qm::platform
