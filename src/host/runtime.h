#pragma once

// The async runtime and every pool the client's work runs on; it owns and
// joins them all (the README's concurrency section says which a new feature
// uses):
//   io        coroutines and socket I/O (one thread: no hops on the hot path)
//   blocking  bodies that touch files, start processes or work under a lock,
//             so those never stall I/O
//   network   bodies that wait on remote peers (downloads, node and network
//             checks, the update check) and the fan-out of one such call
//             (run_branches), so slow or hostile servers only ever hold these
//             threads and never the ones state, settings and disconnect need
//   probe     delay probes and speed tests: one thread for each allowed at
//             once, so 64 probes of up to 60 s neither queue (which would
//             skew their times) nor take the network pool
//   lan       the lan_* command bodies, which wait for a peer's user
//             (pairing, sync, texts) or a whole upload
//   fetch     the user's own subscription fetches, two, so they never queue
//             behind background downloads on the network pool
// Every pool but io and blocking starts with its first task: most runs use
// some of them rarely, and idle threads still cost memory.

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

// The sizes of the pools that start on first use.
struct PoolSizes {
  unsigned network = 8;
  unsigned probe = 66;  // kMaxDelayProbes + kMaxSpeedTests (checked in probing)
  unsigned lan = 12;
  unsigned fetch = 2;
};

class Runtime {
 public:
  Runtime(unsigned io_threads, unsigned blocking_threads, unsigned network_threads = PoolSizes{}.network);
  Runtime(unsigned io_threads, unsigned blocking_threads, PoolSizes sizes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& network() { return network_.get(); }
  boost::asio::thread_pool& probe() { return probe_.get(); }
  boost::asio::thread_pool& lan() { return lan_.get(); }
  boost::asio::thread_pool& fetch() { return fetch_.get(); }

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

  // Lets queued work finish: the blocking and other pools are joined, then the io
  // threads run until nothing is left, for at most `drain` (tasks still
  // waiting then are abandoned). Idempotent.
  void shutdown(std::chrono::milliseconds drain = std::chrono::seconds(2));

 private:
  boost::asio::io_context io_;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<WorkGuard> work_;
  boost::asio::thread_pool blocking_;
  // A pool made on first use.
  class LazyPool {
   public:
    explicit LazyPool(unsigned threads) : threads_(threads) {}
    boost::asio::thread_pool& get();
    // A task posted after this is abandoned.
    void join();

   private:
    unsigned threads_;
    std::mutex mutex_;
    std::unique_ptr<boost::asio::thread_pool> pool_;  // null until first used
  };
  LazyPool network_;
  LazyPool probe_;
  LazyPool lan_;
  LazyPool fetch_;
  std::vector<std::thread> io_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned running_ = 0;
  bool stopped_ = false;
};

}  // namespace qm::host
