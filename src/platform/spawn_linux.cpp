#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/messages.h"
#include "base/message_keys.h"
#include "platform/child_exec.h"
#include "platform/posix_util.h"
#include "platform/thread_name.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qm::platform {

namespace {

// The file actions and attributes of one start, freed on every path. Every
// call answers 0 or the error of the step, like posix_spawn itself.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }

  int prepare(const SpawnRequest& request) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    for (int target = 0; target < 3; ++target) {
      if (int rc = set_stdio(target, request.stdio[static_cast<std::size_t>(target)]); rc != 0) return rc;
    }
    // Whatever came through by mistake (a descriptor without CLOEXEC) ends
    // here; dup2 above already cleared CLOEXEC on the three copies.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.own_process_group) {
      if (int rc = posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    return posix_spawnattr_setflags(&attr_, flags);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  int set_stdio(int target, int source) {
    if (source == kStdioInherit) return 0;
    if (source == kStdioNullDevice) {
      return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    return posix_spawn_file_actions_adddup2(&actions_, source, target);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Hands a failed step's errno to the parent and ends the child.
[[noreturn]] void give_up(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child side of a tied start: only async-signal-safe calls between
// fork and exec, the same set-up posix_spawn is given otherwise. Reports a
// failed step's errno on `report` (closed by the exec on success).
[[noreturn]] void exec_tied_child(const SpawnRequest& request, const char* program, char* const* argv,
                                  char* const* envp, pid_t parent, int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report, errno);
  // The parent ended before the request took hold: nobody would kill us.
  if (::getppid() != parent) ::_exit(127);
  if (request.own_process_group && ::setpgid(0, 0) != 0) give_up(report, errno);
  give_up(report, exec_child(ChildExec{.program = program, .argv = argv, .envp = envp, .stdio = request.stdio}));
}

// fork + exec with a parent-death signal. The exec's outcome comes back on a
// close-on-exec pipe.
Result<ProcessId> fork_tied(const SpawnRequest& request, const std::string& program, std::vector<char*>& argv,
                             char** envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(system_error(errno, keys::kProcessSpawnFailed, "report pipe"));
  UniqueFd report_read(report[0]), report_write(report[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(system_error(errno, keys::kProcessSpawnFailed, "fork"));
  if (pid == 0) exec_tied_child(request, program.c_str(), argv.data(), envp, parent, report_write.get());
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(system_error(n > 0 ? child_errno : errno, keys::kProcessSpawnFailed, "start " + program));
  }
  return pid;
}

// The kernel's parent-death signal follows the thread that forked, not the
// process: a child forked from a supervisor thread or a pool thread that
// ends before the process would be killed with that thread. Tied starts
// therefore fork from this one thread, which lives until the process ends
// (joined when static objects go), so the child dies with the process,
// SIGKILL of it included, and at no other time.
class TiedStarter {
 public:
  static TiedStarter& instance() {
    static TiedStarter starter;
    return starter;
  }

  Result<ProcessId> run(std::function<Result<ProcessId>()> start) {
    std::packaged_task<Result<ProcessId>()> task(std::move(start));
    std::future<Result<ProcessId>> answer = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return answer.get();
  }

  ~TiedStarter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  TiedStarter()
      : thread_([this] {
          name_this_thread("qm-tied-start");
          loop();
        }) {}

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::packaged_task<Result<ProcessId>()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<ProcessId>()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

Result<ProcessId> start_tied(const SpawnRequest& request, const std::string& program, std::vector<char*>& argv,
                             char** envp) {
  return TiedStarter::instance().run([&] { return fork_tied(request, program, argv, envp); });
}

}  // namespace

Result<ProcessId> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) return fail(keys::kProcessSpawnFailed, "an empty argument list");
  std::string program = request.program.string();
  if (request.die_with_parent && request.search_path) {
    return fail(keys::kProcessSpawnFailed, "a tied start of " + program + " needs the program's path");
  }
  std::vector<char*> argv = c_strings(request.argv);
  std::vector<char*> envp;
  if (request.environment) envp = c_strings(*request.environment);
  char** env = request.environment ? envp.data() : environ;
  if (request.die_with_parent) return start_tied(request, program, argv, env);
  SpawnSetup setup;
  if (int rc = setup.prepare(request); rc != 0) return fail(system_error(rc, keys::kProcessSpawnFailed, "set up the start of " + program));
  pid_t pid = 0;
  int rc = request.search_path ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env)
                               : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) return fail(system_error(rc, keys::kProcessSpawnFailed, "start " + program));
  return pid;
}

}  // namespace qm::platform
