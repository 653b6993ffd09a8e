#include "desktop/tray_speed.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

namespace qm::desktop {

namespace asio = boost::asio;

std::optional<ControllerAccess> wanted_traffic_endpoint(const ConnectionView& connection) {
  return connection.live_controller();
}

std::optional<Speed> tray_sample(const TrafficReading& reading, SteadyTime now) {
  if (!reading.has_session) return Speed{};
  if (!reading.latest) return std::nullopt;
  if (now - reading.recorded_at >= kStaleSample) return std::nullopt;
  return reading.latest;
}

// What the passes and the stop share; the coroutine holds it.
struct TraySpeedTask::Shared {
  std::shared_ptr<TrayControls> tray;
  std::shared_ptr<const PublishedConnection> connection;
  std::shared_ptr<TrafficFeed> feed;
  LoopRunner on_loop;
  std::optional<ControllerAccess> current;  // what the feed follows
};

namespace {

std::function<bool()> speed_pass(TraySpeedTask::Shared& shared) {
  bool shown = shared.tray->show_tray_speed();
  std::shared_ptr<const ConnectionView> view = shared.connection->read();
  if (view->poisoned) return {};
  std::optional<ControllerAccess> wanted = wanted_traffic_endpoint(*view);
  if (wanted != shared.current) {
    shared.feed->follow(wanted);
    shared.current = std::move(wanted);
  }
  std::optional<Speed> sample = tray_sample(shared.feed->reading(), std::chrono::steady_clock::now());
  // The tray belongs to the event loop. On an error nothing is recorded, so
  // the next pass tries again. The status is read there again, so that it
  // is never older than the one a page's snapshot applied before it.
  return [tray = shared.tray, connection = shared.connection, shown, sample] {
    std::shared_ptr<const ConnectionView> now = connection->read();
    if (!now->poisoned && !tray->follow_connection(*now)) return false;
    return static_cast<bool>(tray->apply_speed(shown, sample));
  };
}

asio::awaitable<void> show_speeds(std::shared_ptr<TraySpeedTask::Shared> shared) {
  using namespace asio::experimental::awaitable_operators;
  const ChangeNotice& view_changes = shared->connection->changes();
  const ChangeNotice& tray_changes = shared->tray->changes();
  for (;;) {
    std::uint64_t seen_view = view_changes.count();
    std::uint64_t seen_tray = tray_changes.count();
    std::function<bool()> apply = speed_pass(*shared);
    bool applied = !apply || co_await shared->on_loop(std::move(apply));
    // A followed stream's speed moves every second: the display keeps up
    // with it, and retries a pass that did not reach the tray.
    bool moving = shared->current.has_value() || !applied;
    auto until = std::chrono::steady_clock::now() + (moving ? kTraySpeedPass : kTraySpeedLongestWait);
    asio::awaitable<std::uint64_t> view_changed = view_changes.wait(seen_view, until);
    asio::awaitable<std::uint64_t> tray_changed = tray_changes.wait(seen_tray, until);
    (void)co_await (std::move(view_changed) || std::move(tray_changed));
  }
}

}  // namespace

TraySpeedTask::TraySpeedTask(std::shared_ptr<TrayControls> tray, std::shared_ptr<const PublishedConnection> connection,
                             std::shared_ptr<TrafficFeed> feed, LoopRunner on_loop)
    : shared_(std::make_shared<Shared>()) {
  shared_->tray = std::move(tray);
  shared_->connection = std::move(connection);
  shared_->feed = std::move(feed);
  shared_->on_loop = std::move(on_loop);
}

void TraySpeedTask::start(asio::any_io_executor executor) {
  passes_ = std::make_unique<CoroutineTask>(executor, show_speeds(shared_), "tray speed");
}

void TraySpeedTask::stop() {
  if (passes_ && !passes_->stop()) spdlog::warn("the tray speed display did not end in time");
  passes_.reset();
  if (shared_->current) {
    shared_->feed->follow(std::nullopt);
    shared_->current.reset();
  }
}

std::function<bool()> TraySpeedTask::pass() { return speed_pass(*shared_); }

}  // namespace qm::desktop
