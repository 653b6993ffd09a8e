#include "host/fan_out.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace qm::host {

namespace {

struct Shared {
  explicit Shared(std::vector<Branch> b) : branches(std::move(b)), taken(branches.size()), finished(branches.size()) {}

  std::vector<Branch> branches;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<bool> taken;     // under mutex
  std::vector<bool> finished;  // under mutex
  std::size_t ended_count = 0;  // under mutex: finished or failed

  // Runs branch `i` unless another thread already took it.
  void run(std::size_t i) {
    {
      std::lock_guard lock(mutex);
      if (taken[i]) return;
      taken[i] = true;
    }
    bool ok = false;
    try {
      branches[i](stop.get_token());
      ok = true;
    } catch (const std::exception& ex) {
      spdlog::error("fan-out branch failed: {}", ex.what());
    } catch (...) {
      spdlog::error("fan-out branch failed");
    }
    {
      std::lock_guard lock(mutex);
      finished[i] = ok;
      ++ended_count;
    }
    ended.notify_all();
  }
};

}  // namespace

std::vector<bool> run_branches(boost::asio::thread_pool& pool, std::vector<Branch> branches,
                               std::chrono::steady_clock::duration limit, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto shared = std::make_shared<Shared>(std::move(branches));
  std::stop_callback forward(stop, [shared] { shared->stop.request_stop(); });
  const std::size_t n = shared->branches.size();
  for (std::size_t i = 0; i < n; ++i) boost::asio::post(pool, [shared, i] { shared->run(i); });
  // The pool takes branches from the front, the caller from the back, so
  // they seldom reach for the same one.
  for (std::size_t i = n; i-- > 0;) shared->run(i);

  std::unique_lock lock(shared->mutex);
  if (!shared->ended.wait_until(lock, deadline, [&] { return shared->ended_count == n; })) {
    spdlog::warn("fan-out: {} of {} branches still running after the limit", n - shared->ended_count, n);
    shared->stop.request_stop();
  }
  return shared->finished;
}

}  // namespace qm::host
