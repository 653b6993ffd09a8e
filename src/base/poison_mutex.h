#pragma once

// A mutex that remembers a failure inside it. When an exception escapes while
// the lock is held, the lock is marked poisoned; later holders are told, and
// each decides: commands answer kPoisonedLockText, the supervisor and the exit
// path take the data over and go on. The lock itself stays usable.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return poisoned_at_entry_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()),
          poisoned_at_entry_(owner->poisoned_.load()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_at_entry_ = false;
  };

  enum class TryState { kAcquired, kBusy, kPoisoned };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock. The guard says whether the data was poisoned.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // Never waits: empty with kBusy when held, empty with kPoisoned when a
  // holder failed (the lock is released again at once).
  std::pair<TryState, std::optional<Guard>> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return {TryState::kBusy, std::nullopt};
    if (poisoned_.load()) return {TryState::kPoisoned, std::nullopt};
    return {TryState::kAcquired, Guard(this, std::move(lock))};
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace qm
