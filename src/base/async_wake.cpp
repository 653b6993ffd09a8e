#include "base/async_wake.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

namespace asio = boost::asio;

struct AsyncWake::State {
  explicit State(const asio::any_io_executor& executor_in) : executor(executor_in), timer(executor_in) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched on `executor` only
  mutable std::mutex mutex;
  bool set = false;
};

AsyncWake::AsyncWake(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

void AsyncWake::set() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->set) return;
    state_->set = true;
  }
  // The timer belongs to the waiter's executor. A waiter that looked before
  // the flag was raised is waiting by the time this runs: its executor runs
  // one handler at a time, and the look and the wait are one handler.
  asio::post(state_->executor, [state = state_] { state->timer.cancel(); });
}


namespace {

bool raised(const AsyncWake::State& state) {
  std::lock_guard lock(state.mutex);
  return state.set;
}

}  // namespace

asio::awaitable<bool> AsyncWake::wait_until(Clock::time_point deadline) const {
  // The frame holds the state, not this handle, which may be a temporary.
  std::shared_ptr<State> state = state_;
  if (raised(*state)) co_return true;
  state->timer.expires_at(deadline);
  (void)co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return raised(*state);
}

bool AsyncWake::is_set() const { return raised(*state_); }

asio::awaitable<bool> AsyncWake::wait_for(std::chrono::milliseconds limit) const {
  return wait_until(Clock::now() + limit);
}

}  // namespace qm
