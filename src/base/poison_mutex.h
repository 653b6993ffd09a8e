#pragma once

// A mutex that remembers a failure inside it. When an exception escapes while
// the lock is held, the lock is marked poisoned; later holders are told, and
// each decides: commands answer kPoisonedLockText, the supervisor and the exit
// path take the data over and go on. The lock itself stays usable.
//
// Waiting: a thread may wait for the lock (lock()), or hand in a callback
// that receives the lock once it is free (lock_async()), so that a task
// waiting for a long holder costs no thread. Nothing waits with a deadline:
// readers that must not wait read a published copy instead of the data.
// All waiters queue in one line and get the lock in arrival order; a
// releasing holder hands the lock straight to the first in line, so nobody
// overtakes a waiter.
//
// A guard is not tied to the thread that took the lock: it may be moved to
// and released on any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace qm {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_),
          poisoned_at_entry_(other.poisoned_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->let_go_hook();
      owner_->release();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return poisoned_at_entry_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()), poisoned_at_entry_(owner->poisoned_.load()) {}
    PoisonMutex* owner_;
    int exceptions_;
    bool poisoned_at_entry_ = false;
  };

  enum class TryState { kAcquired, kBusy, kPoisoned };

  // Receives the lock. Called on the thread that released it (or inline in
  // lock_async when the lock was free), so it must only hand the guard on,
  // for example by posting it to an executor, and must not throw.
  using Granted = std::move_only_function<void(Guard)>;

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock. The guard says whether the data was poisoned.
  Guard lock() {
    std::unique_lock<std::mutex> state(mutex_);
    if (!held_) {
      held_ = true;
      return Guard(this);
    }
    ThreadWaiter waiter;
    line_.emplace_back(&waiter);
    waiter.woken.wait(state, [&waiter] { return waiter.granted; });
    return Guard(this);
  }

  // Never waits: `granted` gets the lock now when it is free, else once the
  // holders and waiters before it are done. The lock is never taken away
  // from a queued callback: whoever owns the callback's target must keep it
  // alive until the callback ran.
  void lock_async(Granted granted) {
    {
      std::lock_guard<std::mutex> state(mutex_);
      if (held_) {
        line_.emplace_back(std::move(granted));
        return;
      }
      held_ = true;
    }
    hand_over(granted);
  }

  // Never waits: empty with kBusy when held, empty with kPoisoned when a
  // holder failed (the lock is released again at once).
  std::pair<TryState, std::optional<Guard>> try_lock() {
    {
      std::lock_guard<std::mutex> state(mutex_);
      if (held_) return {TryState::kBusy, std::nullopt};
      held_ = true;
    }
    return taken();
  }

  bool is_poisoned() const { return poisoned_.load(); }

  // Called by every holder as it lets go, still holding the lock (also when
  // it failed inside), with the data and whether the lock is poisoned: the
  // owner of the data publishes its readers' copy from here. Set once,
  // before the lock is shared. Must not take this lock; what it throws is
  // dropped.
  using LetGo = std::function<void(const T&, bool poisoned)>;
  void on_let_go(LetGo hook) { let_go_ = std::move(hook); }

  // How many waiters of either kind are in line for the lock now.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> state(mutex_);
    return line_.size();
  }

 private:
  struct ThreadWaiter {
    std::condition_variable woken;
    bool granted = false;
  };
  using Waiter = std::variant<ThreadWaiter*, Granted>;

  // The answer of a try once the lock is ours: a poisoned lock is let go
  // again at once.
  std::pair<TryState, std::optional<Guard>> taken() {
    Guard guard(this);
    if (poisoned_.load()) return {TryState::kPoisoned, std::nullopt};
    return {TryState::kAcquired, std::move(guard)};
  }

  void let_go_hook() noexcept {
    if (!let_go_) return;
    try {
      let_go_(value_, poisoned_.load());
    } catch (...) {
      // A copy that could not be made leaves the previous one in place.
    }
  }

  // The lock passes to the first waiter in line, or becomes free.
  void release() {
    std::unique_lock<std::mutex> state(mutex_);
    if (line_.empty()) {
      held_ = false;
      return;
    }
    Waiter next = std::move(line_.front());
    line_.pop_front();
    if (ThreadWaiter** thread = std::get_if<ThreadWaiter*>(&next)) {
      // Notified under the state lock: the waiter cannot return and take its
      // condition variable away before the call is done.
      (*thread)->granted = true;
      (*thread)->woken.notify_one();
      return;
    }
    state.unlock();
    hand_over(std::get<Granted>(next));
  }

  void hand_over(Granted& granted) {
    try {
      granted(Guard(this));
    } catch (...) {
      // The guard went with the throwing call, so the lock has passed on;
      // nothing else is left to do from here (we may be inside a destructor).
    }
  }

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> line_;
  std::atomic<bool> poisoned_{false};
  LetGo let_go_;
  T value_;
};

}  // namespace qm
