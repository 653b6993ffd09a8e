#include "host/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

namespace qm::host {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : work_(std::make_unique<WorkGuard>(io_.get_executor())), blocking_(blocking_threads) {
  for (unsigned i = 0; i < io_threads; ++i) {
    io_threads_.emplace_back([this] {
      // A handler that throws must not end the runtime: log it and go on.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& ex) {
          spdlog::error("async runtime task failed: {}", ex.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  blocking_.join();
  io_.stop();
  for (auto& t : io_threads_) t.join();
}

}  // namespace qm::host
