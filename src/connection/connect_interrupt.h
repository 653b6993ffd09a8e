#pragma once

#include <atomic>
#include <memory>

#include "connection/wake_signal.h"

namespace qm {

// A second handle of the record's interrupt flag. Raising it also wakes a
// connect's wait at once when the record's wake signal was handed in.
class ConnectInterrupt {
 public:
  explicit ConnectInterrupt(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<WakeSignal> wake = nullptr)
      : flag_(std::move(flag)), wake_(std::move(wake)) {}
  void raise() {
    flag_->store(true);
    if (wake_) wake_->notify();
  }
  bool raised() const { return flag_->load(); }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<WakeSignal> wake_;
};

}  // namespace qm
