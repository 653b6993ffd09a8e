#include "desktop/tray_speed.h"

#include <condition_variable>
#include <mutex>

namespace qm::desktop {

std::optional<ControllerAccess> wanted_traffic_endpoint(const Core& core) {
  if (core.state != ConnectionState::kConnected || !core.core || !core.controller) return std::nullopt;
  return core.controller;
}

std::optional<Speed> tray_sample(const TrafficReading& reading, SteadyTime now) {
  if (!reading.has_session) return Speed{};
  if (!reading.latest) return std::nullopt;
  if (now - reading.recorded_at >= kStaleSample) return std::nullopt;
  return reading.latest;
}

TraySpeedTask::TraySpeedTask(std::shared_ptr<TrayControls> tray, std::shared_ptr<CoreLock> core,
                             std::shared_ptr<TrafficFeed> feed, LoopRunner on_loop)
    : tray_(std::move(tray)), core_(std::move(core)), feed_(std::move(feed)), on_loop_(std::move(on_loop)) {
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
  std::optional<ControllerAccess> wanted;
  {
    auto [outcome, guard] = core_->try_lock();
    if (outcome != CoreLock::TryState::kAcquired) return;
    wanted = wanted_traffic_endpoint(**guard);
  }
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
