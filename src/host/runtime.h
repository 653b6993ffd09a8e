#pragma once

// The async runtime: an io_context served by worker threads for coroutines
// and network I/O, and a separate blocking pool for bodies that lock, touch
// files or start processes, so those never stall I/O.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::host {

class Runtime {
 public:
  Runtime(unsigned io_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Runs `fn` on the blocking pool and resumes the caller on the io_context
  // with its result. REQUIRES: awaited from a coroutine on io().
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    co_await boost::asio::post(blocking_.get_executor(), boost::asio::use_awaitable);
    auto result = fn();
    co_await boost::asio::post(io_.get_executor(), boost::asio::use_awaitable);
    co_return result;
  }

  // Lets queued work finish: the blocking pool is joined, then the io
  // threads run until nothing is left, for at most `drain` (tasks still
  // waiting then are abandoned). Idempotent.
  void shutdown(std::chrono::milliseconds drain = std::chrono::seconds(2));

 private:
  boost::asio::io_context io_;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<WorkGuard> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> io_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned running_ = 0;
  bool stopped_ = false;
};

}  // namespace qm::host
