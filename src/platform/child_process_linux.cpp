#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/posix_util.h"

extern char** environ;

namespace qm::platform {

namespace {

ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{true, 0, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status), 0};
}

}  // namespace

Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno), "read");
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const PipedLaunch& launch) {
  if (launch.argv.empty()) return fail("native.processSpawnFailed", "an empty argument list");
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno), "stdout pipe");
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno), "stderr pipe");
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  // dup2 clears CLOEXEC on the copies, so only 1 and 2 reach the program;
  // everything from 3 up is closed, inherited by mistake or not.
  posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  setup.reset_signals();

  std::vector<char*> argv = c_strings(launch.argv);
  std::vector<char*> envp;
  if (launch.environment) envp = c_strings(*launch.environment);
  pid_t pid = 0;
  std::string program = launch.program.string();
  int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                            launch.environment ? envp.data() : environ);
  if (error != 0) return fail(os_error_text(error), "start " + program);
  // The write ends belong to the child now; holding them would keep the
  // readers from ever seeing the end of the stream.
  out_write.reset();
  err_write.reset();
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(out_read), std::move(err_read)));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;  // reaped now, or not ours any more
  // Still running: somebody must reap it once it ends. The waiter owns
  // nothing but the number, which stays ours until it is reaped.
  std::thread([pid = pid_] {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (errno != EINTR) return fail(os_error_text(errno), fmt::format("wait for {}", pid_));
  }
}

Status ChildProcess::kill() {
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno), fmt::format("kill {}", pid_));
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
    if (errno != EINTR) return fail(os_error_text(errno), fmt::format("wait for {}", pid_));
  }
}

}  // namespace qm::platform
