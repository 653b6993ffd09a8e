#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/child_exec.h"
#include "platform/posix_util.h"

extern char** environ;

namespace qm::platform {

namespace {

// What the helpers report back through the start pipe. Each record is 8
// bytes, far below PIPE_BUF, so records never interleave.
enum ReportKind : std::int32_t { kReportPid = 1, kReportForkFailed = 2, kReportExecFailed = 3 };
struct Report {
  std::int32_t kind;
  std::int32_t value;
};

void report(int fd, ReportKind kind, std::int32_t value) {
  Report r{kind, value};
  // Only async-signal-safe calls from here on; a lost report only makes the
  // caller see success or an unknown pid, never hang.
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
}

int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1 << 20) {
    return static_cast<int>(limit.rlim_cur);
  }
  return 1 << 16;
}

}  // namespace

Result<ProcessId> spawn_detached(const DetachedLaunch& launch) {
  if (launch.argv.empty()) return fail(keys::kProcessSpawnFailed, "an empty argument list");
  std::string program = launch.program.string();
  std::vector<char*> argv = c_strings(launch.argv);
  std::vector<char*> envp = c_strings(launch.environment);
  // Everything the child needs is ready before the first fork.
  ChildExec exec{.program = program.c_str(), .argv = argv.data(), .envp = envp.data(),
                 .fallback_max_fd = descriptor_limit()};
  bool new_session = launch.session == SessionMode::kNewSession;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(system_error(errno, keys::kProcessSpawnFailed, "start pipe"));
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);

  pid_t middle = ::fork();
  if (middle < 0) return fail(system_error(errno, keys::kProcessSpawnFailed, "fork"));
  if (middle == 0) {
    // The intermediate only closes, forks and exits: the owners' destructors
    // never run here.
    ::close(pipe_fds[0]);
    // The intermediate is not a group leader, so setsid cannot fail here;
    // the program below inherits the new session without leading it, so it
    // can never gain a controlling terminal.
    if (new_session) ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      report(pipe_fds[1], kReportForkFailed, errno);
      _exit(1);
    }
    if (child == 0) {
      report(pipe_fds[1], kReportExecFailed, exec_child(exec));
      _exit(127);
    }
    report(pipe_fds[1], kReportPid, child);
    _exit(0);
  }

  report_write.reset();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end when the program has executed (CLOEXEC) or
  // given up, and the intermediate has exited.
  ProcessId pid = 0;
  int exec_error = 0;
  int fork_error = 0;
  for (;;) {
    Report r{};
    ssize_t n = ::read(report_read.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kReportPid) pid = r.value;
    if (r.kind == kReportExecFailed) exec_error = r.value;
    if (r.kind == kReportForkFailed) fork_error = r.value;
  }
  report_read.reset();
  if (fork_error != 0) return fail(system_error(fork_error, keys::kProcessSpawnFailed, "fork"));
  if (exec_error != 0) return fail(system_error(exec_error, keys::kProcessSpawnFailed, "execute " + program));
  if (pid <= 0) return fail(keys::kProcessSpawnFailed, "the start helper reported nothing");
  return pid;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error(ec.value(), keys::kFileReadFailed, "/proc/self/exe"));
  return p;
}

ProcessId own_process_id() { return ::getpid(); }

Result<ProcessWatch> ProcessWatch::open(ProcessId pid) {
  if (pid <= 0) return fail(kProcessNotFound, fmt::format("pid {}", pid));
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    int error = errno;
    if (error == ESRCH) return fail(kProcessNotFound, fmt::format("pid {}", pid));
    return fail(system_error(error, keys::kCommandFailed, fmt::format("pidfd_open {}", pid)));
  }
  return ProcessWatch(pid, UniqueFd(static_cast<int>(fd)));
}

Result<bool> ProcessWatch::wait_for_exit(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return fail(system_error(errno, keys::kCommandFailed, fmt::format("poll pidfd of {}", pid_)));
  }
}

Status ProcessWatch::send(Signal signal) const {
  int sig = signal == Signal::kKill ? SIGKILL : SIGTERM;
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
    return fail(system_error(errno, keys::kCommandFailed, fmt::format("signal {}", pid_)));
  }
  return {};
}

}  // namespace qm::platform
