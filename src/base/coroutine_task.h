#pragma once

// One coroutine with an owner: started on an executor, asked to stop by
// that owner and known to have ended, so that none is detached and none
// runs on past its owner's stop. (Threads with an owner are
// base/task_group.h's TaskGroup.)
//
// A stop is a cancellation of the coroutine: the wait it is in ends at once
// and, as coroutines throw at their next co_await once cancelled, it ends
// there. The body should hold what it uses (shared pointers, copies), not
// point into its owner: a stop whose wait runs out leaves the coroutine to
// end by itself later, or to go with its executor's context.
//
// Like any object of its executor's, a task goes before the executor's
// context does: owners stop it and let go of it in their own stop, which
// runs while the context still runs.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qm {

inline constexpr std::chrono::milliseconds kCoroutineStopLimit{5000};

class CoroutineTask {
 public:
  // Starts `body` on `executor`. `what` names the task in the warning an
  // exception other than its cancellation leaves in the log.
  // REQUIRES: `executor` runs one handler at a time, and its context
  // outlives this object.
  CoroutineTask(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body, std::string what);
  // Cancels without waiting.
  ~CoroutineTask();
  CoroutineTask(const CoroutineTask&) = delete;
  CoroutineTask& operator=(const CoroutineTask&) = delete;

  // Asks the coroutine to stop. Safe from any thread.
  void cancel();
  bool ended() const;

  // cancel(), then blocks until the coroutine has ended or `limit` has
  // passed; true when it ended. REQUIRES: not on the executor's thread.
  bool stop(std::chrono::milliseconds limit = kCoroutineStopLimit);
  // The same without blocking, from a coroutine on the task's executor.
  // The awaiting coroutine's own cancellation ends the wait (false).
  boost::asio::awaitable<bool> stop_async(std::chrono::milliseconds limit = kCoroutineStopLimit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm
