#pragma once

// What a connect's waits block on (without the record's lock): instead of
// sleeping between looks at the port, the core and the interrupt, a wait
// blocks here until something it looks at may have changed or its own
// deadline comes. Whoever changes such a thing calls notify(): a disconnect
// raising the interrupt, the core's output readers after every line and at
// the end of the core's output (its exit), the egress check's answer.
//
// A waiter reads the generation first, then looks, then waits for a later
// generation, so a notify between the look and the wait is never lost.
// Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qm {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  void notify() {
    {
      std::lock_guard hold(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  std::uint64_t generation() const {
    std::lock_guard hold(mutex_);
    return generation_;
  }

  // Until the generation passes `seen` or `until` comes; true when woken.
  bool wait_until(std::uint64_t seen, Clock::time_point until) const {
    std::unique_lock hold(mutex_);
    return changed_.wait_until(hold, until, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

}  // namespace qm
