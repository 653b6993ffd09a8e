#include "traffic/traffic_stream.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "net/http_client.h"

namespace qm::traffic {

namespace {

class ThreadStreamTask final : public StreamTask {
 public:
  ThreadStreamTask(const ControllerAccess& endpoint, std::shared_ptr<TraySpeedState> state,
                   std::shared_ptr<LogBuffer> logs, StreamTaskOptions options)
      : thread_([endpoint, state = std::move(state), logs = std::move(logs), options](std::stop_token stop) {
          run_traffic_stream(stop, endpoint, *state, *logs, options);
        }) {}
  // The jthread asks for the stop (which wakes the stream's wait) and joins.

 private:
  std::jthread thread_;
};

}  // namespace

void run_traffic_stream(std::stop_token stop, const ControllerAccess& endpoint, TraySpeedState& state,
                        LogBuffer& logs, const StreamTaskOptions& options) {
  ControllerClient client;
  StreamLineSplitter splitter;
  bool logged = false;
  bool broken = false;
  auto on_piece = [&](std::string_view piece) {
    Result<std::vector<Speed>> samples = splitter.feed(piece);
    if (!samples) return false;
    if (samples->empty()) return true;
    MonotonicTime now = MonotonicClock::now();
    auto locked = state.data.lock();
    if (locked.poisoned()) {
      broken = true;
      return false;
    }
    push_traffic_samples(*locked, *samples, now);
    return true;
  };
  while (!stop.stop_requested()) {
    splitter.clear();
    Result<ControllerClient::StreamResult> result = client.stream(endpoint, "/traffic", options.stream, stop, on_piece);
    std::optional<std::string> failure;
    if (!result) {
      failure = result.error().detail;
    } else if (result->end == ControllerClient::StreamEnd::kRejected) {
      failure = fmt::format("HTTP status {} for /traffic", http::status_text(result->status));
    }
    if (failure && !logged) {
      logged = true;
      append_log_line(logs, message_with_values(keys::kLogTrafficStreamFailed, {{"error", Json(*failure)}}));
    }
    if (broken) return;
    {
      auto locked = state.data.lock();
      if (locked.poisoned()) return;
      locked->latest.reset();
    }
    if (!pause_unless_stopped(stop, options.retry_pause)) return;
  }
}

StreamStarter real_stream_starter(std::shared_ptr<TraySpeedState> state, std::shared_ptr<LogBuffer> logs,
                                  StreamTaskOptions options) {
  return [state = std::move(state), logs = std::move(logs), options](const ControllerAccess& endpoint) {
    return std::unique_ptr<StreamTask>(new ThreadStreamTask(endpoint, state, logs, options));
  };
}

TrafficFollower::TrafficFollower(std::shared_ptr<const PublishedConnection> connection,
                                 std::shared_ptr<TraySpeedState> state, StreamStarter starter,
                                 std::chrono::milliseconds round)
    : connection_(std::move(connection)), state_(std::move(state)), starter_(std::move(starter)), round_(round) {}

TrafficFollower::~TrafficFollower() { stop(); }

void TrafficFollower::start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (pause_unless_stopped(stop, round_)) {
      if (!run_round()) return;
    }
  });
}

void TrafficFollower::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  task_.reset();
}

bool TrafficFollower::run_round() {
  Result<std::optional<ControllerAccess>> wanted = snapshot_controller_access(*connection_);
  if (!wanted) return true;  // a poisoned record: next round
  std::lock_guard lock(mutex_);
  if (*wanted == current_) return true;
  // The old task ends before the session changes, so none of its samples
  // can land in the new one.
  task_.reset();
  {
    auto locked = state_->data.lock();
    if (locked.poisoned()) {
      spdlog::error("traffic state lock poisoned; the traffic follower ends");
      return false;
    }
    set_traffic_endpoint(*locked, *wanted);
  }
  current_ = *wanted;
  if (current_) task_ = starter_(*current_);
  return true;
}

}  // namespace qm::traffic
