#pragma once

// The child's side of a start, between fork and exec, shared by the tied
// starts (spawn.h) and the detached ones (process.h): only async-signal-safe
// calls, every input prepared before the fork.

#include <array>

#include "platform/spawn.h"

namespace qm::platform {

struct ChildExec {
  const char* program = nullptr;  // executed as it is; no PATH search
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // kStdioInherit, kStdioNullDevice (read-only for 0, write-only for 1 and
  // 2) or a descriptor of ours, for 0, 1 and 2.
  std::array<int, 3> stdio = {kStdioNullDevice, kStdioNullDevice, kStdioNullDevice};
  // When the kernel cannot mark a range close-on-exec at once: 0 fails the
  // start, otherwise every descriptor below this is marked one by one.
  int fallback_max_fd = 0;
};

// Puts every signal back to its default, sets up 0, 1 and 2, marks every
// descriptor from 3 up close-on-exec (so a report pipe stays usable until
// the exec has succeeded and is seen to end when it has) and executes.
// Returns only when a step failed: the errno of that step.
int exec_child(const ChildExec& exec);

}  // namespace qm::platform
