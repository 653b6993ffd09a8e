#pragma once

// Writing a whole buffer to a descriptor: the one loop that retries after
// EINTR and short writes. Blocks like write(2) itself; safe from any thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace qm::platform {

struct WriteAllOutcome {
  std::size_t written = 0;  // bytes written, all of them on success
  int error = 0;            // errno of the failed write; 0 when one wrote nothing
  bool complete(std::string_view bytes) const { return written == bytes.size(); }
};

using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// Writes `bytes` to `fd` until all are written or a write fails (or writes
// nothing). `write` replaces write(2), for callers that inject faults.
WriteAllOutcome write_all(int fd, std::string_view bytes);
WriteAllOutcome write_all(int fd, std::string_view bytes, const WriteCall& write);

}  // namespace qm::platform
