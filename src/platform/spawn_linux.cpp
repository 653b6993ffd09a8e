#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "base/messages.h"
#include "base/message_keys.h"
#include "platform/posix_util.h"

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

}  // namespace

Result<ProcessId> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) return fail(keys::kProcessSpawnFailed, "an empty argument list");
  std::string program = request.program.string();
  SpawnSetup setup;
  if (int rc = setup.prepare(request); rc != 0) return fail(io_error_text(rc), "set up the start of " + program);
  std::vector<char*> argv = c_strings(request.argv);
  std::vector<char*> envp;
  if (request.environment) envp = c_strings(*request.environment);
  char** env = request.environment ? envp.data() : environ;
  pid_t pid = 0;
  int rc = request.search_path ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env)
                               : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) return fail(io_error_text(rc), "start " + program);
  return pid;
}

}  // namespace qm::platform
