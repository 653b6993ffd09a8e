/*
 * A broadcast queue kept as one mutex-guarded ring, which the channel, its senders and its
 * receivers share through a shared_ptr. Sending appends without waiting for readers to catch up.
 * Each receiver holds just its own cursor, a running sequence number, and copies events out, so
 * one reader takes nothing from another. Closing sets a flag under the lock and wakes the waiters,
 * who can still drain what the ring holds.
 */
#include "lan_base/events.h"

#include <condition_variable>
#include <mutex>

namespace qm::lan {

std::string_view LanEvent::name() const {
  switch (kind) {
    case LanEventKind::kDevices: return "lan://devices";
    case LanEventKind::kIncoming: return "lan://incoming";
    case LanEventKind::kTransfer: return "lan://transfer";
    case LanEventKind::kProgress: return "lan://progress";
    case LanEventKind::kText: return "lan://text";
    case LanEventKind::kPair: return "lan://pair";
    case LanEventKind::kSync: return "lan://sync";
  }
  return "lan://devices";
}

std::string LanEvent::payload_json() const {
  return std::visit([](const auto& record) { return write_json(record); }, payload);
}

LanEvent devices_event(std::vector<PeerDevice> devices) {
  return LanEvent{LanEventKind::kDevices, std::move(devices)};
}

struct EventChannel::Receiver::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<LanEvent> ring;
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  bool closed = false;
};

EventChannel::EventChannel() : state_(std::make_shared<Receiver::State>()) {}

EventChannel::~EventChannel() { close(); }

void EventChannel::Sender::send(LanEvent event) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->ring.push_back(std::move(event));
    if (state_->ring.size() > kCapacity) {
      state_->ring.pop_front();
      ++state_->first_seq;
    }
  }
  state_->changed.notify_all();
}

EventChannel::Receiver EventChannel::subscribe() {
  std::lock_guard lock(state_->mutex);
  // The cursor starts one past the newest event: first_seq 44 with 256 events held gives 300.
  return Receiver(state_, state_->first_seq + state_->ring.size());
}

void EventChannel::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

std::optional<LanEvent> EventChannel::Receiver::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  auto end = [&] { return state_->first_seq + state_->ring.size(); };
  state_->changed.wait_for(lock, timeout, [&] { return cursor_ < end() || state_->closed; });
  // A cursor of 1 against first_seq 45 adds 44 to lost_ and jumps to 45. Without the jump, the
  // unsigned subtraction in the index below would wrap.
  if (cursor_ < state_->first_seq) {
    lost_ += state_->first_seq - cursor_;
    cursor_ = state_->first_seq;
  }
  if (cursor_ >= end()) return std::nullopt;
  return state_->ring[static_cast<std::size_t>(cursor_++ - state_->first_seq)];
}

}  // namespace qm::lan
