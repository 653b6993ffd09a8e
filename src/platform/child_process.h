#pragma once

// A child process of ours with its standard output and standard error on
// pipes: the local proxy core. Started from an argument vector (no shell, no
// PATH search). The child gets exactly descriptors 0, 1 and 2: standard
// input stays the caller's, 1 and 2 are the write ends of two fresh pipes,
// and every other descriptor of the caller is closed in the child whether or
// not its owner remembered CLOEXEC. The read ends are CLOEXEC here, so a
// later child of ours never holds them open.
//
// The exit query is non-blocking and caches the status: once the child has
// been reaped every later query answers the cached status, and the number is
// never signalled again (it may belong to another process by then).
//
// Not thread-safe: one owner at a time (whoever holds the connection
// record's lock). The destructor hands a child it has not reaped to the
// process's reaper (child_reaper.h), so dropping a handle never leaves a
// zombie and never kills the child.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// Reads up to `size` bytes into `buffer`, retrying on EINTR. 0 is the end of
// the stream; errors carry the system's text.
Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size);

struct PipedLaunch {
  std::filesystem::path program;  // executed as it is
  std::vector<std::string> argv;  // argv[0] first
  // "NAME=value" entries, the whole environment; nothing: this process's.
  std::optional<std::vector<std::string>> environment;
  // Standard output and error on /dev/null instead of pipes (nothing to
  // take then), for a child whose output nobody reads.
  bool discard_output = false;
  // The kernel kills the child (SIGKILL) when this process ends, crash and
  // SIGKILL included (see SpawnRequest::die_with_parent).
  bool die_with_parent = false;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;    // exit code when !signalled
  int signal = 0;  // signal number when signalled
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  // Errors: system_error of the failed pipe or start
  // ("native.processSpawnFailed" for a missing program, its system text in
  // the detail).
  static Result<std::unique_ptr<ChildProcess>> spawn(const PipedLaunch& launch);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  ProcessId pid() const { return pid_; }

  // The read ends of the pipes; each can be taken once (then invalid).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without waiting: nothing while it runs, its status once it has ended.
  Result<std::optional<ExitStatus>> try_wait();

  // SIGKILL to the child unless it has been reaped already (then nothing).
  Status kill();

  // Blocks until the child has ended and answers its status.
  Result<ExitStatus> wait();

 private:
  ChildProcess(ProcessId pid, UniqueFd out, UniqueFd err)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  ProcessId pid_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace qm::platform
