#pragma once

// The one way a program becomes a child of ours: posix_spawn from an
// argument vector, never through a shell. The child gets exactly the
// descriptors 0, 1 and 2 the request names; every other descriptor of ours
// stays behind, whether or not its owner remembered CLOEXEC. Its signal mask
// starts empty and every disposition at its default (this process ignores
// SIGPIPE; a program it starts must not). Every step of the set-up is
// checked, and a failed step fails the start.
//
// The caller owns the child: it reaps it (ChildProcess, waitpid) or hands it
// to adopt_child (child_reaper.h). Detached starts that nobody reaps are
// spawn_detached (process.h). Safe from any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qm::platform {

// Special values of SpawnRequest::stdio; any other value is a descriptor of
// ours that the child gets a copy of.
inline constexpr int kStdioNullDevice = -1;  // /dev/null
inline constexpr int kStdioInherit = -2;     // ours, as it is

struct SpawnRequest {
  std::filesystem::path program;  // executed as given, unless search_path
  std::vector<std::string> argv;  // argv[0] first
  // "NAME=value" entries, the whole environment; nothing: this process's.
  std::optional<std::vector<std::string>> environment;
  std::array<int, 3> stdio = {kStdioNullDevice, kStdioNullDevice, kStdioNullDevice};
  // The child leads a new process group, whose id is its process id.
  bool own_process_group = false;
  // A program name without a slash is looked up in PATH.
  bool search_path = false;
  // The kernel kills the child (SIGKILL) when this process ends, crash and
  // SIGKILL included, whichever thread started it. posix_spawn cannot ask
  // for that, so such a start forks and execs itself with the same set-up,
  // from one thread that lives as long as the process. Not with search_path.
  bool die_with_parent = false;
};

// The child's process id. Errors: "native.processSpawnFailed" for an empty
// argument vector or a tied start that asks for a PATH search; otherwise
// system_error of the failed step ("native.processSpawnFailed" for most
// reasons) with the detail "start <program>: <the system's text>" ("No such
// file or directory (os error 2)" when the program is missing).
Result<ProcessId> spawn_process(const SpawnRequest& request);

}  // namespace qm::platform
