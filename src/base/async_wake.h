#pragma once

// A wake-up that any thread gives once and one coroutine awaits with a
// deadline: the end of a coroutine its owner waits for, a job the event
// loop has run, a change a waiter was promised. Copies share the one
// wake-up, so the giver and the waiter each keep their own.
//
// set() marks it and posts the waiter's wake to the waiter's executor; it
// holds no lock while doing so. A set() that comes before the wait makes
// the wait answer at once, so none is ever lost.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qm {

class AsyncWake {
 public:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: `executor` runs one handler at a time (an io_context run by
  // one thread, or a strand).
  explicit AsyncWake(boost::asio::any_io_executor executor);

  // From any thread; a second call changes nothing.
  void set() const;
  bool is_set() const;

  // Until set() or `deadline`; true when set. Awaited on the executor given
  // at construction, by one coroutine at a time. A cancellation of the
  // awaiting coroutine ends the wait at once (false unless set meanwhile).
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) const;
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) const;

  // The same wake-up (one was copied from the other).
  bool operator==(const AsyncWake& other) const { return state_ == other.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm
