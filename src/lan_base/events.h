#pragma once

// What the service tells the front end: one event kind per "lan://" name,
// on one broadcast channel of 256 slots. Every receiver sees every event
// sent after it subscribed; one that falls more than 256 behind loses the
// oldest, counts them, and goes on with the oldest still held.
//
// Thread rules: send and subscribe from any thread; a Receiver belongs to
// one thread at a time.
//
// Lifetime: the channel's owner closes it when it goes. What the owner
// shares with others that may outlive it (the transfer table, the server's
// handlers) holds a Sender, never the channel itself: a Sender keeps the
// channel's slots alive and, once the channel is closed, drops what it
// sends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lan_base/front_records.h"

namespace qm::lan {

enum class LanEventKind { kDevices, kIncoming, kTransfer, kProgress, kText, kPair, kSync };

struct LanEvent {
  LanEventKind kind = LanEventKind::kDevices;
  std::variant<std::vector<PeerDevice>, IncomingOffer, TransferRecord, TransferProgress, HistoryRecord, ApprovalRequest>
      payload;

  // "lan://devices", "lan://incoming", ...
  std::string_view name() const;
  // The payload as the front end reads it (the records' JSON form).
  std::string payload_json() const;
};

LanEvent devices_event(std::vector<PeerDevice> devices);

class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 256;

  class Receiver {
   public:
    // The next event, waiting at most `timeout`; nothing on time-out or when
    // the channel is closed and this receiver has seen everything.
    std::optional<LanEvent> next(std::chrono::milliseconds timeout);
    std::optional<LanEvent> try_next() { return next(std::chrono::milliseconds(0)); }
    // Events this receiver lost by falling behind.
    std::uint64_t lost() const { return lost_; }

   private:
    friend class EventChannel;
    struct State;
    Receiver(std::shared_ptr<State> state, std::uint64_t cursor) : state_(std::move(state)), cursor_(cursor) {}
    std::shared_ptr<State> state_;
    std::uint64_t cursor_;
    std::uint64_t lost_ = 0;
  };

  // A handle that sends into the channel; copies share it.
  class Sender {
   public:
    Sender() = default;  // sends nowhere
    void send(LanEvent event) const;

   private:
    friend class EventChannel;
    explicit Sender(std::shared_ptr<Receiver::State> state) : state_(std::move(state)) {}
    std::shared_ptr<Receiver::State> state_;
  };

  EventChannel();
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  void send(LanEvent event) { sender().send(std::move(event)); }
  Sender sender() const { return Sender(state_); }
  Receiver subscribe();
  // Wakes every receiver; later sends are dropped.
  void close();

 private:
  std::shared_ptr<Receiver::State> state_;
};

}  // namespace qm::lan
