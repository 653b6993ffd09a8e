/*
 * Starts a child with its output on two fresh pipes and follows it by pid until waitpid has reaped
 * it. try_wait and wait both store the decoded result in status_, which is the gate for everything
 * else: once it is set, no method passes the number to waitpid or kill again. The destructor makes
 * one last non-blocking query and gives up the pid only when that query brought no status.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/messages.h"
#include "platform/child_reaper.h"
#include "platform/spawn.h"

namespace qm::platform {

namespace {

// Exit code 3 gives {false, 3, 0}; a death by SIGKILL gives {true, 0, 9}.
ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{true, 0, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status), 0};
}

}  // namespace

Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size) {
  for (;;) {
    // A `size` of 0 also answers 0, so the caller needs room for at least one byte to recognise
    // the end of the stream.
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_error(errno, keys::kCommandFailed, "read"));
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const PipedLaunch& launch) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (!launch.discard_output) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(system_error(errno, keys::kProcessSpawnFailed, "stdout pipe"));
    // Each pair gets its owners at once, so a failure of the second pipe2 or of the start closes
    // whatever is open on return.
    out_read = UniqueFd(out_pipe[0]);
    out_write = UniqueFd(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(system_error(errno, keys::kProcessSpawnFailed, "stderr pipe"));
    err_read = UniqueFd(err_pipe[0]);
    err_write = UniqueFd(err_pipe[1]);
  }

  SpawnRequest request;
  request.program = launch.program;
  request.argv = launch.argv;
  request.environment = launch.environment;
  request.stdio = launch.discard_output ? std::array{kStdioInherit, kStdioNullDevice, kStdioNullDevice}
                                        : std::array{kStdioInherit, out_write.get(), err_write.get()};
  request.die_with_parent = launch.die_with_parent;
  ASSIGN_OR_RETURN(ProcessId pid, spawn_process(request));
  // The write ends belong to the child now; holding them would keep the
  // readers from ever seeing the end of the stream.
  out_write.reset();
  err_write.reset();
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(out_read), std::move(err_read)));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  Result<std::optional<ExitStatus>> ended = try_wait();
  // A failed query falls through as well, so a child without a known status still reaches the
  // reaper.
  if (ended && *ended) return;
  // Still running: the reaper takes it, as somebody must once it ends, and
  // the number stays ours until then.
  adopt_child(pid_);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // The empty optional is a success that means "still running", distinct from a failed query.
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (errno != EINTR) return fail(system_error(errno, keys::kCommandFailed, fmt::format("wait for {}", pid_)));
  }
}

Status ChildProcess::kill() {
  if (status_) return {};
  // ESRCH counts as success because there is nothing left to kill. status_ stays unset either way:
  // a killed child still has to be reaped by wait, try_wait or the reaper.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(system_error(errno, keys::kCommandFailed, fmt::format("kill {}", pid_)));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = decode_status(status);
      return *status_;
    }
    if (errno != EINTR) return fail(system_error(errno, keys::kCommandFailed, fmt::format("wait for {}", pid_)));
  }
}

}  // namespace qm::platform
