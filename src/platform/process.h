#pragma once

// Starting and following processes without a shell.
//
// Detached starts: the new process is nobody's child here. It is started
// through an intermediate process that ends at once (and is reaped before
// spawn_detached returns), so nothing has to wait for the started program
// and it never lingers as a zombie of ours. It gets exactly three open
// descriptors: 0, 1 and 2 on /dev/null. Every other descriptor of the caller
// (pipes of a running core, listening sockets) stays behind, whether or not
// its owner remembered CLOEXEC. Signal mask and dispositions start at their
// defaults.
//
// Following a process that is not our child: ProcessWatch holds a pidfd
// opened once, so a later process that reuses the number is never mistaken
// for the one we follow, and a process that has ended but was not yet reaped
// (a zombie) counts as ended.
//
// Errors: a failure of the system is system_error's key, with
// "<system message> (os error <errno>)" in the detail.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/message_keys.h"
#include "base/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

using ProcessId = std::int32_t;

enum class SessionMode {
  kInherit,     // stays in the caller's session and process group
  kNewSession,  // setsid(): no controlling terminal, no group signals from ours
};

struct DetachedLaunch {
  std::filesystem::path program;  // executed as it is; no PATH search
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  SessionMode session = SessionMode::kNewSession;
};

// Starts `launch` detached (see above) and returns the process id of the
// started program. Fails when the program cannot be executed (the error of
// execve in the detail, e.g. "No such file or directory (os error 2)") or a
// fork fails.
// Blocks only until the program has been executed. Safe from any thread.
Result<ProcessId> spawn_detached(const DetachedLaunch& launch);

// The environment of this process as "NAME=value" entries, in its order.
std::vector<std::string> current_environment();

// This process's executable, resolved through /proc/self/exe.
Result<std::filesystem::path> own_executable();

ProcessId own_process_id();

enum class Signal { kTerminate, kKill };

// The key of the error when the process to follow no longer exists.
inline constexpr const char* kProcessNotFound = keys::kProcessNotFound;

class ProcessWatch {
 public:
  // Opens the process `pid`. Fails with kProcessNotFound when there is no
  // such process (it has been reaped already).
  static Result<ProcessWatch> open(ProcessId pid);

  ProcessId pid() const { return pid_; }

  // Waits at most `timeout` (zero: only looks) for the process to end.
  // True once it has ended; errors only when the system refuses the wait.
  Result<bool> wait_for_exit(std::chrono::milliseconds timeout) const;

  // Signals exactly the process that was opened; an ended process is not an
  // error.
  Status send(Signal signal) const;

 private:
  ProcessWatch(ProcessId pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  ProcessId pid_ = 0;
  UniqueFd fd_;
};

}  // namespace qm::platform
