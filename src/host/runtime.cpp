#include "host/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

namespace qm::host {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned network_threads)
    : work_(std::make_unique<WorkGuard>(io_.get_executor())),
      blocking_(blocking_threads),
      network_threads_(network_threads) {
  running_ = io_threads;
  for (unsigned i = 0; i < io_threads; ++i) {
    io_threads_.emplace_back([this] {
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

boost::asio::thread_pool& Runtime::network() {
  // Started on first use: most runs download nothing for a long while, and
  // idle threads still cost memory.
  std::lock_guard lock(network_mutex_);
  if (!network_) network_ = std::make_unique<boost::asio::thread_pool>(network_threads_);
  return *network_;
}

void Runtime::shutdown(std::chrono::milliseconds drain) {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  blocking_.join();
  boost::asio::thread_pool* network = nullptr;
  {
    std::lock_guard lock(network_mutex_);
    network = network_.get();
  }
  // As with the blocking pool, a task posted after this join is abandoned.
  if (network) network->join();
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
