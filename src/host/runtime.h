#pragma once

// The async runtime: an io_context served by worker threads for coroutines
// and network I/O, a blocking pool for bodies that touch files, start
// processes or work under a lock, so those never stall I/O, and a network
// pool for bodies that wait on remote peers (downloads), so slow or hostile
// servers can only ever hold those threads and never the ones that state,
// settings and disconnect need. The network pool starts with its first task.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::host {

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own
// executor with the result. Every hop to a pool goes through here: the
// completion of a post is bound to the executor it must run on, since a plain
// post(pool, use_awaitable) would resume the coroutine on its own executor
// again and run `fn` there, on the io thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_pool(boost::asio::thread_pool& pool, F fn) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(pool.get_executor(), boost::asio::use_awaitable));
  auto result = fn();
  co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
  co_return result;
}

class Runtime {
 public:
  Runtime(unsigned io_threads, unsigned blocking_threads, unsigned network_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& network();

  // Runs `fn` on the blocking (network) pool and resumes the caller on the
  // io_context with its result. REQUIRES: awaited from a coroutine on io().
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    return run_on_pool(blocking_, std::move(fn));
  }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_network(F fn) {
    return run_on_pool(network(), std::move(fn));
  }

  // Lets queued work finish: the blocking and network pools are joined, then the io
  // threads run until nothing is left, for at most `drain` (tasks still
  // waiting then are abandoned). Idempotent.
  void shutdown(std::chrono::milliseconds drain = std::chrono::seconds(2));

 private:
  boost::asio::io_context io_;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<WorkGuard> work_;
  boost::asio::thread_pool blocking_;
  unsigned network_threads_;
  std::mutex network_mutex_;
  std::unique_ptr<boost::asio::thread_pool> network_;  // null until first used
  std::vector<std::thread> io_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned running_ = 0;
  bool stopped_ = false;
};

}  // namespace qm::host
