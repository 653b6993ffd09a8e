#include "connection/connect_interrupt.h"

#include <optional>
#include <utility>

namespace qm {

namespace {

struct NotifyWake {
  std::shared_ptr<WakeSignal> wake;
  void operator()() const { wake->notify(); }
};

}  // namespace

struct ConnectInterrupt::Slot {
  explicit Slot(std::shared_ptr<WakeSignal> signal) : wake(std::move(signal)) { watch(); }

  // REQUIRES: `mutex` held, or the slot not shared yet.
  void watch() {
    notify.reset();
    if (wake) notify.emplace(source.get_token(), NotifyWake{wake});
  }

  std::shared_ptr<WakeSignal> wake;
  mutable std::mutex mutex;
  std::stop_source source;
  // Destroyed before `source` is replaced: a callback that runs meanwhile
  // on the raising thread is waited for by the destructor.
  std::optional<std::stop_callback<NotifyWake>> notify;
};

ConnectInterrupt::ConnectInterrupt(std::shared_ptr<WakeSignal> wake) : slot_(std::make_shared<Slot>(std::move(wake))) {}

void ConnectInterrupt::raise() const {
  std::stop_source current;
  {
    std::lock_guard hold(slot_->mutex);
    current = slot_->source;
  }
  // Outside the lock: the callbacks run here, on the raising thread.
  current.request_stop();
}

bool ConnectInterrupt::raised() const {
  std::lock_guard hold(slot_->mutex);
  return slot_->source.stop_requested();
}

std::stop_token ConnectInterrupt::token() const {
  std::lock_guard hold(slot_->mutex);
  return slot_->source.get_token();
}

void ConnectInterrupt::rearm() const {
  std::lock_guard hold(slot_->mutex);
  if (!slot_->source.stop_requested()) return;
  slot_->notify.reset();
  slot_->source = std::stop_source();
  slot_->watch();
}

}  // namespace qm
