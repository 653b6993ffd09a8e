#pragma once

// Counts the changes of something that coroutines follow (the connection's
// published view, the tray's settings, the pages' watches) and wakes those
// waiting for the next one, so that a follower sleeps until there is
// something to look at instead of looking on a timer.
//
// A follower reads count() before it looks at the thing and, once it has
// looked, waits for a count other than the one it read: a change between
// the look and the wait is never lost. A wake-up may come with nothing new
// to see (changes can be counted twice), so the follower looks again and
// decides for itself.
//
// One waiter list; notify() takes it whole under the lock and wakes the
// waiters after letting go, so no lock is held while waking.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_wake.h"

namespace qm {

class ChangeNotice {
 public:
  using Clock = std::chrono::steady_clock;

  ChangeNotice() = default;
  ChangeNotice(const ChangeNotice&) = delete;
  ChangeNotice& operator=(const ChangeNotice&) = delete;

  // Counts a change and wakes every coroutine waiting now. Safe from any
  // thread.
  void notify();

  std::uint64_t count() const;

  // Until the count is other than `seen` or `deadline` comes; answers the
  // count then. REQUIRES: awaited on an executor that runs one handler at a
  // time. A cancellation of the awaiting coroutine ends the wait at once
  // (and its waiter leaves the list).
  boost::asio::awaitable<std::uint64_t> wait(std::uint64_t seen, Clock::time_point deadline) const;

 private:
  void remove(const AsyncWake& waiter) const;

  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  mutable std::vector<AsyncWake> waiters_;
};

}  // namespace qm
