#pragma once

// Threads with an owner. A TaskGroup runs each task on a std::jthread of its
// own and keeps it until it is joined: finished threads are joined at the
// next start, the rest by stop_and_join, which the owner's exit handling
// calls (and the destructor, for owners that simply go away). Nothing is ever
// detached, so no task outlives what it uses.
//
// Each task gets its own stop token. The token is requested by the handle
// start() answers (the starter gives up on the task) and by stop_and_join (the
// owner ends). A task checks it between steps or wakes on it
// (std::stop_callback) and returns soon after; stop_and_join waits for that.
//
// Thread-safe: any thread may start tasks; stop_and_join may run while tasks
// start, and later starts are then refused. A task must not call
// stop_and_join of its own group.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/result.h"

namespace qm {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` on a new thread and answers its stop source. Errors: the
  // system's text when no thread can be made; "stopping" once stop_and_join
  // has begun. Either way `task` has not run.
  Result<std::stop_source> start(std::function<void(std::stop_token)> task);

  // Requests every task to stop, then joins them all. Idempotent.
  void stop_and_join();

  // Tasks started and not yet joined (finished ones included until the next
  // start or stop joins them).
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void join_finished();

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  bool stopping_ = false;
};

}  // namespace qm
