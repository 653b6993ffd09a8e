#pragma once

// Pieces the Linux implementations of the platform share.

#include <string>
#include <vector>

namespace qm::platform {

// The null-terminated argv or envp form of `items`; valid while `items` is
// alive and unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& items);

// For a forked child before its exec: every signal back to its default
// action and none blocked, so a started program never inherits what this
// process ignores (SIGPIPE) or blocks. Only async-signal-safe calls; the
// ones the kernel refuses (SIGKILL, SIGSTOP) are left as they are.
void reset_signals_for_exec();

}  // namespace qm::platform
