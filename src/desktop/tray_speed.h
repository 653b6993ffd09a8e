#pragma once

// The tray speed display: a coroutine on the I/O context that points the
// core's traffic stream at the running core's controller (or at nothing)
// and brings the tray's speed line, tooltip and status line up to date. It looks again
// whenever the connection's view or the tray's settings change, and four
// times a second while a stream is followed, as the speed moves then;
// with no core running and nothing changing it sleeps.
//
// The traffic stream and its samples belong to the traffic area; this
// display sees them through TrafficFeed, which the shell wires to them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/coroutine_task.h"
#include "connection/connection_view.h"
#include "desktop/speed_format.h"
#include "desktop/tray.h"

namespace qm::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kTraySpeedPass{250};
// A sample this old or older is not shown.
inline constexpr std::chrono::seconds kStaleSample{3};
// Every change wakes the display; this only bounds its sleep.
inline constexpr std::chrono::milliseconds kTraySpeedLongestWait{5000};

// What the display reads of the traffic state.
struct TrafficReading {
  bool has_session = false;        // the stream follows a controller
  std::optional<Speed> latest;     // the latest sample of that session
  SteadyTime recorded_at{};        // when `latest` was recorded
};

// Called on the display's executor; neither call may wait for long.
class TrafficFeed {
 public:
  virtual ~TrafficFeed() = default;
  // Follows `endpoint` from now on: ends the running stream, starts a new
  // session (no sample yet), and starts a stream for the endpoint when
  // there is one. Called only when the endpoint changes.
  virtual void follow(const std::optional<ControllerAccess>& endpoint) = 0;
  virtual TrafficReading reading() = 0;
};

// The controller the stream should read: the connection's while it is
// CONNECTED with a core process and controller access, else none.
std::optional<ControllerAccess> wanted_traffic_endpoint(const ConnectionView& connection);

// The sample to show: zeros without a session, none without a sample or
// when it is kStaleSample old or older, else the sample.
std::optional<Speed> tray_sample(const TrafficReading& reading, SteadyTime now);

// Runs `apply` on the event loop and answers what it answered, or false
// when the loop did not run it within a second (it is busy or has ended).
// Awaited on the display's executor.
using LoopRunner = std::function<boost::asio::awaitable<bool>(std::function<bool()> apply)>;

class TraySpeedTask {
 public:
  TraySpeedTask(std::shared_ptr<TrayControls> tray, std::shared_ptr<const PublishedConnection> connection,
                std::shared_ptr<TrafficFeed> feed, LoopRunner on_loop);
  ~TraySpeedTask() { stop(); }

  // Runs the passes on `executor`, the first at once. REQUIRES: `executor`
  // runs one handler at a time; started once.
  void start(boost::asio::any_io_executor executor);

  // Stops the passes and ends the stream; idempotent. Called at exit, while
  // the event loop it posts to still exists. REQUIRES: not on the
  // executor's thread.
  void stop();

  // One pass, for tests and the passes: reads the connection, switches the
  // feed when needed, and answers the tray's update for the event loop
  // (the status that the connection's view gives, then the speed; true
  // when applied); nothing while the connection's record is poisoned.
  std::function<bool()> pass();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<CoroutineTask> passes_;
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
