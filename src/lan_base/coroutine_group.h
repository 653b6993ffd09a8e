#pragma once

// Coroutines that belong to one owner: each runs on its own strand of the
// io_context, and stop() cancels all of them and waits until every one has
// ended. No task outlives its group, so none is ever detached. (Threads
// with an owner are base/task_group.h's TaskGroup, a different thing.)

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace qm::lan {

class CoroutineGroup {
 public:
  explicit CoroutineGroup(boost::asio::io_context& io);
  ~CoroutineGroup();
  CoroutineGroup(const CoroutineGroup&) = delete;
  CoroutineGroup& operator=(const CoroutineGroup&) = delete;

  // Starts `make()` on `executor` (a strand the task shares with its
  // objects), or on a new strand when none is given; false (nothing
  // started) once stopped.
  bool spawn(std::function<boost::asio::awaitable<void>()> make, boost::asio::any_io_executor executor = {});

  // Cancels every task and waits for all to end. Idempotent.
  // REQUIRES: not called from one of the group's own tasks.
  void stop();

  struct State;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

}  // namespace qm::lan
