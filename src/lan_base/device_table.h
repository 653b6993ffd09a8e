#pragma once

// The peers this device currently knows, keyed by fingerprint, and when each
// was last heard from. Fed by reports (multicast, mDNS, the register, pair
// and sync routes), by probe answers (scan, manual add) and by keep-alive
// connections; an entry not heard from for more than 30 seconds goes. Every
// change is published as a Devices event carrying the whole table.
//
// Time is handed in by the caller (a steady clock in the service, a fake one
// in tests). Thread rules: any thread; "devices lock" then "last_seen lock"
// is the only nesting, and events are sent after both are released.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lan_base/events.h"
#include "lan_base/records.h"
#include "lan_base/storage.h"

namespace qm::lan {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a peer's server is reached.
struct Endpoint {
  std::string ip;  // IPv4 dotted or IPv6 text
  std::uint16_t port = 0;
  // "ip:port", IPv6 in brackets.
  std::string text() const;
  bool operator==(const Endpoint&) const = default;
};

struct DeviceReport {
  DeviceInfo info;
  Endpoint peer;
};

inline constexpr std::chrono::seconds kDeviceMaxAge{30};
// Peers beyond this many entries push out the one heard from longest ago,
// so spoofed fingerprints cannot grow the table (and every event) unbounded.
inline constexpr std::size_t kMaxDevices = 512;
// The bound on a peer's alias and fingerprint, in bytes, wherever they come from.
inline constexpr std::size_t kMaxIdentityBytes = 256;

class DeviceTable {
 public:
  DeviceTable(EventChannel& events, std::shared_ptr<LanStorage> store) : events_(events), store_(std::move(store)) {}

  // The pump's step for one report: dropped when the fingerprint is empty,
  // else recorded (trusted from the store) and a Devices event sent.
  void report(const DeviceReport& report, SteadyTime now);

  // A probe answer. The key is the fingerprint, or the address text when it
  // is empty; the port is the answer's unless absent or 0. Sends an event
  // and answers the stored entry.
  PeerDevice record_probed(const DeviceInfo& info, const Endpoint& probed, SteadyTime now);

  // Removes entries older than 30 s at `now` (exactly 30 s stays); sends an
  // event only when something went.
  void expire(SteadyTime now);

  // Fingerprint and address of every entry, for the keep-alive pass.
  std::vector<std::pair<std::string, Endpoint>> keepalive_targets();
  void touch(const std::string& key, SteadyTime now);
  // Counts every entry as heard from at `now`: a service that was stopped
  // could not hear from anyone, so the time it was stopped does not age
  // its peers (the keep-alive then confirms or lets go of each).
  void touch_all(SteadyTime now);

  std::vector<PeerDevice> snapshot();
  std::optional<PeerDevice> find(const std::string& fingerprint);
  // Flags the entry trusted or not (when it is still listed) and sends a
  // Devices event with the whole table either way.
  void mark_trusted(const std::string& fingerprint, bool trusted = true);

 private:
  bool trusted(const std::string& fingerprint);
  std::vector<PeerDevice> put(PeerDevice device, SteadyTime now);

  EventChannel& events_;
  std::shared_ptr<LanStorage> store_;
  std::mutex devices_mutex_;  // "devices lock"
  std::map<std::string, PeerDevice> devices_;
  std::mutex last_seen_mutex_;  // "last_seen lock"
  std::map<std::string, SteadyTime> last_seen_;
};

}  // namespace qm::lan
