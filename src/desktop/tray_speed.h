#pragma once

// The tray speed display: four times a second it points the core's traffic
// stream at the running core's controller (or at nothing) and brings the
// tray's speed line and tooltip up to date.
//
// The traffic stream and its samples belong to the traffic area; this
// display sees them through TrafficFeed, which the shell wires to them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "connection/connection_view.h"
#include "desktop/speed_format.h"
#include "desktop/tray.h"

namespace qm::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kTraySpeedPass{250};
// A sample this old or older is not shown.
inline constexpr std::chrono::seconds kStaleSample{3};

// What the display reads of the traffic state.
struct TrafficReading {
  bool has_session = false;        // the stream follows a controller
  std::optional<Speed> latest;     // the latest sample of that session
  SteadyTime recorded_at{};        // when `latest` was recorded
};

class TrafficFeed {
 public:
  virtual ~TrafficFeed() = default;
  // Follows `endpoint` from now on: ends the running stream and waits for
  // its end, starts a new session (no sample yet), and starts a stream for
  // the endpoint when there is one. Called only when the endpoint changes.
  virtual void follow(const std::optional<ControllerAccess>& endpoint) = 0;
  virtual TrafficReading reading() = 0;
};

// The controller the stream should read: the connection's while it is
// CONNECTED with a core process and controller access, else none.
std::optional<ControllerAccess> wanted_traffic_endpoint(const ConnectionView& connection);

// The sample to show: zeros without a session, none without a sample or
// when it is kStaleSample old or older, else the sample.
std::optional<Speed> tray_sample(const TrafficReading& reading, SteadyTime now);

// Runs `fn` on the event loop and waits for it (at most a second, and no
// longer than `stop` allows); false when it did not run in time (the loop
// has ended).
using LoopRunner = std::function<bool(std::function<void()> fn, std::stop_token stop)>;

class TraySpeedTask {
 public:
  // Starts the passes on a thread of its own; the first comes one pass
  // after the start.
  TraySpeedTask(std::shared_ptr<TrayControls> tray, std::shared_ptr<const PublishedConnection> connection,
                std::shared_ptr<TrafficFeed> feed, LoopRunner on_loop);
  ~TraySpeedTask() { stop(); }

  // Stops the passes and ends the stream; idempotent. Called at exit, while
  // the event loop it posts to still exists.
  void stop();

  // One pass, for tests: reads the connection, switches the feed when needed,
  // applies the display.
  void pass();

 private:
  void run(std::stop_token stop);
  void pass(std::stop_token stop);

  std::shared_ptr<TrayControls> tray_;
  std::shared_ptr<const PublishedConnection> connection_;
  std::shared_ptr<TrafficFeed> feed_;
  LoopRunner on_loop_;
  std::optional<ControllerAccess> current_;  // what the feed follows
  std::jthread thread_;
};

}  // namespace qm::desktop

namespace qm::desktop {

// A feed that follows the endpoint but has no samples: until a traffic
// stream is wired in, the display shows zeros while disconnected and the
// dashes while connected.
class FollowOnlyTrafficFeed final : public TrafficFeed {
 public:
  void follow(const std::optional<ControllerAccess>& endpoint) override { session_ = endpoint.has_value(); }
  TrafficReading reading() override { return TrafficReading{session_, std::nullopt, {}}; }

 private:
  std::atomic<bool> session_{false};
};

}  // namespace qm::desktop
