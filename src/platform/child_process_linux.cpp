#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/posix_util.h"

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

namespace {

// The child side of start_tied: only async-signal-safe calls between fork
// and exec. Reports a failed exec's errno on `report` (closed by the exec on
// success).
[[noreturn]] void exec_tied_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                                  int out, int err, int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // Everything from 3 up closes at the exec, the report pipe included, so a
  // successful exec is seen as the end of that pipe.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// fork + exec, since posix_spawn cannot ask for a parent-death signal. The
// exec's outcome comes back on a close-on-exec pipe.
Result<pid_t> start_tied(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp,
                         int out, int err) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno), "report pipe");
  UniqueFd report_read(report[0]), report_write(report[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno), "fork");
  if (pid == 0) exec_tied_child(program.c_str(), argv.data(), envp.data(), parent, out, err, report_write.get());
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_errno), "start " + program);
  }
  return pid;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const PipedLaunch& launch) {
  if (launch.argv.empty()) return fail("native.processSpawnFailed", "an empty argument list");
  UniqueFd out_read, out_write, err_read, err_write;
  if (launch.discard_output) {
    out_write = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!out_write.valid()) return fail(os_error_text(errno), "open /dev/null");
    err_write = UniqueFd(::dup(out_write.get()));
    if (!err_write.valid()) return fail(os_error_text(errno), "dup /dev/null");
  } else {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno), "stdout pipe");
    out_read = UniqueFd(out_pipe[0]);
    out_write = UniqueFd(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno), "stderr pipe");
    err_read = UniqueFd(err_pipe[0]);
    err_write = UniqueFd(err_pipe[1]);
  }

  std::vector<char*> argv = c_strings(launch.argv);
  // The pointers point into these strings, which must outlive the start.
  const std::vector<std::string> environment = launch.environment ? *launch.environment : current_environment();
  std::vector<char*> envp = c_strings(environment);
  std::string program = launch.program.string();
  pid_t pid = 0;
  if (launch.die_with_parent) {
    ASSIGN_OR_RETURN(pid, start_tied(program, argv, envp, out_write.get(), err_write.get()));
  } else {
    SpawnSetup setup;
    // dup2 clears CLOEXEC on the copies, so only 1 and 2 reach the program;
    // everything from 3 up is closed, inherited by mistake or not.
    posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    setup.reset_signals();
    int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (error != 0) return fail(os_error_text(error), "start " + program);
  }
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
