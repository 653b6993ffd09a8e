#include "host/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

#include "platform/thread_name.h"

namespace qm::host {

namespace {

// The pool's threads start in the constructor and take the name the
// constructing thread carries then.
boost::asio::thread_pool named_pool(const char* name, unsigned threads) {
  platform::ThreadNameScope scope(name);
  return boost::asio::thread_pool(threads);
}

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned network_threads)
    : Runtime(io_threads, blocking_threads, PoolSizes{.network = network_threads}) {}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, PoolSizes sizes)
    : work_(std::make_unique<WorkGuard>(io_.get_executor())),
      blocking_(named_pool("qm-blocking", blocking_threads)),
      network_(sizes.network, "qm-network"),
      speed_(sizes.speed, "qm-speed"),
      fetch_(sizes.fetch, "qm-fetch") {
  running_ = io_threads;
  for (unsigned i = 0; i < io_threads; ++i) {
    io_threads_.emplace_back([this] {
      platform::name_this_thread("qm-io");
      // A handler that throws must not end the runtime: log it and go on.
      for (;;) {
        try {
          io_.run();
          break;
        } catch (const std::exception& ex) {
          spdlog::error("async runtime task failed: {}", ex.what());
        }
      }
      std::lock_guard lock(mutex_);
      --running_;
      idle_.notify_all();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::thread_pool& Runtime::LazyPool::get() {
  std::lock_guard lock(mutex_);
  if (!pool_) {
    platform::ThreadNameScope scope(name_);
    pool_ = std::make_unique<boost::asio::thread_pool>(threads_);
  }
  return *pool_;
}

void Runtime::LazyPool::join() {
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    pool = pool_.get();
  }
  if (pool) pool->join();
}

void Runtime::shutdown(std::chrono::milliseconds drain) {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  blocking_.join();
  // As with the blocking pool, a task posted after these joins is abandoned.
  // The speed tests go first: they may still hand work to the network pool.
  speed_.join();
  fetch_.join();
  network_.join();
  {
    // io_context::run returns by itself once no task is left; a task that
    // still waits after the drain time is abandoned.
    std::unique_lock lock(mutex_);
    if (!idle_.wait_for(lock, drain, [this] { return running_ == 0; })) {
      spdlog::warn("async runtime: tasks still waiting at shutdown were abandoned");
    }
  }
  io_.stop();
  for (auto& t : io_threads_) t.join();
}

}  // namespace qm::host
