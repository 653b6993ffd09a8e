/*
 * Writes a buffer through a replaceable write call, moving on by what each call accepted, until
 * all is written or a call fails; an empty buffer makes no call.
 */
#include "platform/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace qm::platform {

WriteAllOutcome write_all(int fd, std::string_view bytes, const WriteCall& write) {
  WriteAllOutcome outcome;
  while (outcome.written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is read only after a negative result; a call that returns 0 does not set it.
      outcome.error = n < 0 ? errno : 0;
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}

WriteAllOutcome write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes, [](int to, const void* data, std::size_t size) { return ::write(to, data, size); });
}

}  // namespace qm::platform
