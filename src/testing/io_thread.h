#pragma once

// An io_context run by one thread of its own for the length of a test, as
// the runtime's I/O context is, and a way to await a coroutine on it from
// the test's thread. Test-only.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qm::test {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Lets the queued work finish, then joins.
  ~IoThread() {
    work_.reset();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs `task` on the context and waits for its answer (at most `limit`;
  // then throws, as the test has hung).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::future<T> answer = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (answer.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the coroutine did not end");
    return answer.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qm::test
