#include "platform/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/thread_name.h"

namespace qm::platform {

namespace {

// Without a process descriptor (an old kernel) a child's end is noticed by
// looking this often.
constexpr int kSweepMilliseconds = 500;

struct Adopted {
  ProcessId pid;
  UniqueFd process;  // pidfd; invalid when the kernel has none
};

// True once `pid` is reaped now or is no longer ours to reap.
bool reap_if_ended(ProcessId pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r >= 0) return r != 0;
    if (errno != EINTR) return true;
  }
}

class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Reaper() { stop(); }

  void adopt(ProcessId pid) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      reap_if_ended(pid);
      return;
    }
    children_.push_back(Adopted{pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
    if (running_) {
      poke();
      return;
    }
    // The earlier thread said it was done under this lock, so it is past
    // everything but its return.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    try {
      thread_ = std::jthread([this](std::stop_token token) {
        name_this_thread("qm-reaper");
        run(token);
      });
    } catch (const std::system_error&) {
      // No thread: the children stay listed and the next adoption tries again.
      running_ = false;
    }
  }

  void stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    thread.request_stop();
    poke();
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [](const Adopted& child) { return reap_if_ended(child.pid); });
  }

 private:
  void poke() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }

  void run(const std::stop_token& token) {
    std::vector<pollfd> watched;
    for (;;) {
      bool sweep = !wake_.valid();
      watched.assign(1, pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const Adopted& child : children_) {
          if (child.process.valid()) {
            watched.push_back(pollfd{child.process.get(), POLLIN, 0});
          } else {
            sweep = true;
          }
        }
      }
      ::poll(watched.data(), watched.size(), sweep ? kSweepMilliseconds : -1);
      if (token.stop_requested()) return;
      std::uint64_t count = 0;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
      std::lock_guard lock(mutex_);
      std::erase_if(children_, [](const Adopted& child) { return reap_if_ended(child.pid); });
      if (children_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Adopted> children_;
  UniqueFd wake_;
  std::jthread thread_;
  bool running_ = false;
  bool stopped_ = false;
};

Reaper& reaper() {
  // Destroyed at exit, which stops and joins the thread.
  static Reaper instance;
  return instance;
}

}  // namespace

void adopt_child(ProcessId pid) { reaper().adopt(pid); }

void stop_child_reaper() { reaper().stop(); }

}  // namespace qm::platform
