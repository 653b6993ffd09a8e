#pragma once

// Coroutines that belong to one owner: each runs on its own strand of the
// io_context, and stop() cancels all of them and waits until every one has
// ended. No task outlives its group, so none is ever detached.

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

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::io_context& io);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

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
