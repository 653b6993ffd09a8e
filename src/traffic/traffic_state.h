#pragma once

// The traffic state (the managed TraySpeedState): which controller endpoint
// the samples belong to, the newest rate sample and the last minute of
// samples, fed by the "/traffic" stream task and read by the tray's speed
// display and by `connection_traffic`.
//
// One lock around the whole record, held only for short sections without
// waits. Lock order: the connection's record is never held when this one
// is taken;
// this one may be held when the connections monitor's lock is taken, never
// the other way round. Functions taking TrafficData expect the caller to
// hold the lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "connection/recovery.h"

namespace qm::traffic {

struct ConnectionsMonitor;

inline constexpr std::size_t kMaxHistorySamples = 120;
inline constexpr std::chrono::seconds kHistoryWindow{60};
// A latest sample this old or older no longer counts as the current rate.
inline constexpr std::chrono::seconds kSampleFreshness{3};
// Bytes of an unfinished "/traffic" line kept between pieces.
inline constexpr std::size_t kMaxPendingStreamBytes = 8192;

// One line of the stream, bytes per second.
struct Speed {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const Speed&) const = default;
};

struct TrafficEntry {
  Speed speed;
  MonotonicTime at;
};

struct TrafficData {
  std::optional<ControllerAccess> endpoint;  // present: "running"
  std::optional<TrafficEntry> latest;
  std::deque<TrafficEntry> history;  // oldest first
  std::uint64_t session = 0;         // endpoint changes so far
};

struct TraySpeedState {
  PoisonMutex<TrafficData> data;
};

// Follows `endpoint` from now on. The same endpoint (none equals none)
// changes nothing and answers false; another one counts a session, clears
// the latest sample and empties the history, and answers true.
bool set_traffic_endpoint(TrafficData& state, const std::optional<ControllerAccess>& endpoint);

// One stream line: {"up":n,"down":n} (other members ignored, each of the two
// required once) or [up, down]; unsigned 64-bit integers; white space (CR
// included) around the value. Errors: "native.trafficStreamInvalid".
Result<Speed> read_speed_line(std::string_view line);

// The line splitter of one stream: keeps the unfinished last line between
// pieces.
class StreamLineSplitter {
 public:
  // The samples of the lines that `piece` completes. Fails, keeping
  // nothing of the piece, when the kept bytes and the piece together pass
  // kMaxPendingStreamBytes, and fails when a complete line is not a
  // sample (both "native.trafficStreamInvalid"): the samples of
  // the piece's earlier lines are dropped then too.
  Result<std::vector<Speed>> feed(std::string_view piece);
  void clear() { pending_.clear(); }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

// Stores one piece's samples: the last is stamped `now`, each earlier one a
// second before the next (or `now` where the clock cannot go back that
// far). Each becomes the latest sample and joins the history, which then
// drops entries 60 s or more older than the newest and keeps at most 120.
void push_traffic_samples(TrafficData& state, const std::vector<Speed>& samples, MonotonicTime now);

// The front end's view: speeds from a latest sample younger than 3 s while
// an endpoint is present (else 0), the session, running, and the history
// entries younger than 60 s with their ages in whole milliseconds.
struct TrafficSample {
  std::uint64_t age_ms = 0;
  Speed speed;
};
struct TrafficSnapshot {
  std::uint64_t session = 0;
  bool running = false;
  Speed speed;
  std::vector<TrafficSample> history;  // oldest first
};
TrafficSnapshot collect_recent_samples(const TrafficData& state, MonotonicTime now);

// `connection_traffic`: {uploadTotal, downloadTotal, session, running,
// uploadSpeed, downloadSpeed, history [{ageMs, up, down}]}. The totals are
// the monitor's while it follows the same endpoint as the traffic state
// (both none included), or a core of the connection that came up at
// `connected_at` (the one that runs now): while either catches up with the
// next core of that connection, its totals go on. Else 0. Waits for the
// traffic lock, then the monitor's. Errors: "native.connectionsListFailed"
// when either is poisoned.
Result<Json> connection_traffic_blocking(TraySpeedState& traffic, ConnectionsMonitor& monitor, MonotonicTime now,
                                         std::optional<MonotonicTime> connected_at = std::nullopt);

// For the tray's speed display: {0, 0} while no endpoint is followed;
// nothing while connected without a sample younger than 3 s (the display
// shows dashes); otherwise the latest rates. Errors: "native.trafficStateBroken"
// when the lock is poisoned (a broken invariant: the tray's task ends).
Result<std::optional<Speed>> read_tray_speed(TraySpeedState& traffic, MonotonicTime now = MonotonicClock::now());

}  // namespace qm::traffic
