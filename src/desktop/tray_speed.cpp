#include "desktop/tray_speed.h"

#include <condition_variable>
#include <mutex>

namespace qm::desktop {

std::optional<ControllerAccess> wanted_traffic_endpoint(const ConnectionView& connection) {
  return connection.live_controller();
}

std::optional<Speed> tray_sample(const TrafficReading& reading, SteadyTime now) {
  if (!reading.has_session) return Speed{};
  if (!reading.latest) return std::nullopt;
  if (now - reading.recorded_at >= kStaleSample) return std::nullopt;
  return reading.latest;
}

TraySpeedTask::TraySpeedTask(std::shared_ptr<TrayControls> tray, std::shared_ptr<const PublishedConnection> connection,
                             std::shared_ptr<TrafficFeed> feed, LoopRunner on_loop)
    : tray_(std::move(tray)), connection_(std::move(connection)), feed_(std::move(feed)), on_loop_(std::move(on_loop)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void TraySpeedTask::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (current_) {
    feed_->follow(std::nullopt);
    current_.reset();
  }
}

void TraySpeedTask::run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(mutex);
      // A plain delay after each pass, not a fixed rate.
      (void)wake.wait_for(lock, stop, kTraySpeedPass, [] { return false; });
      if (stop.stop_requested()) return;
    }
    pass(stop);
  }
}

void TraySpeedTask::pass() { pass(std::stop_token()); }

void TraySpeedTask::pass(std::stop_token stop) {
  bool shown = tray_->show_tray_speed();
  std::shared_ptr<const ConnectionView> view = connection_->read();
  if (view->poisoned) return;
  std::optional<ControllerAccess> wanted = wanted_traffic_endpoint(*view);
  if (wanted != current_) {
    feed_->follow(wanted);
    current_ = std::move(wanted);
  }
  std::optional<Speed> sample = tray_sample(feed_->reading(), std::chrono::steady_clock::now());
  // The tray belongs to the event loop; an error is dropped, and as nothing
  // was recorded the next pass tries again.
  on_loop_([tray = tray_, shown, sample] { (void)tray->apply_speed(shown, sample); }, stop);
}

}  // namespace qm::desktop
