#pragma once

// The "/traffic" stream task of one controller endpoint, and the follower
// that keeps exactly one such task pointed at the running core.
//
// Stream task: request, stream, end or failure, a 1-s pause, request again,
// until it is stopped. Samples go into the traffic state under its lock
// (parsed before the lock is taken). After any end the latest sample is
// cleared at once, so the speeds read 0 while the history stays. A refused
// request (no answer, or a status from 400 to 599) writes one
// "log.trafficStreamFailed" line {error} per task, never more; the secret is
// in no line. A poisoned traffic lock ends the task.
//
// Follower: every 250 ms it reads the connection's published view (a
// poisoned record: nothing this round). The wanted endpoint is the
// connection's controller while CONNECTED
// with a core; when it differs from the one the current task follows, that
// task is stopped and joined first, then the traffic state switches
// endpoint (a new session) and a new task starts for a present endpoint. So
// no late sample of an old core lands in a new session, and no task runs
// while the client is not connected.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log_buffer.h"
#include "connection/connection_view.h"
#include "connection/controller.h"
#include "traffic/pause.h"
#include "traffic/traffic_state.h"

namespace qm::traffic {

inline constexpr std::chrono::milliseconds kStreamRetryPause{1000};
inline constexpr std::chrono::milliseconds kFollowerRound{250};

struct StreamTaskOptions {
  ControllerClient::StreamOptions stream;
  std::chrono::milliseconds retry_pause = kStreamRetryPause;
};

// The body of one stream task; returns when `stop` is requested or the
// traffic lock is found poisoned.
void run_traffic_stream(std::stop_token stop, const ControllerAccess& endpoint, TraySpeedState& state,
                        LogBuffer& logs, const StreamTaskOptions& options = {});

// A running stream task: its thread is stopped and joined when the handle
// goes.
class StreamTask {
 public:
  virtual ~StreamTask() = default;
};

// Starts the stream task for one endpoint.
using StreamStarter = std::function<std::unique_ptr<StreamTask>(const ControllerAccess&)>;
StreamStarter real_stream_starter(std::shared_ptr<TraySpeedState> state, std::shared_ptr<LogBuffer> logs,
                                  StreamTaskOptions options = {});

class TrafficFollower {
 public:
  TrafficFollower(std::shared_ptr<const PublishedConnection> connection, std::shared_ptr<TraySpeedState> state, StreamStarter starter,
                  std::chrono::milliseconds round = kFollowerRound);
  ~TrafficFollower();  // stop()
  TrafficFollower(const TrafficFollower&) = delete;
  TrafficFollower& operator=(const TrafficFollower&) = delete;

  // Runs rounds on a thread of its own, the first one `round` after the
  // start. Throws std::system_error when no thread can be made.
  void start();
  // Ends the rounds and the current stream task, and joins both. Twice is
  // harmless.
  void stop();
  // One round on the caller's thread (tests). False once the traffic lock
  // was found poisoned: the follower has ended.
  bool run_round();

 private:
  std::shared_ptr<const PublishedConnection> connection_;
  std::shared_ptr<TraySpeedState> state_;
  StreamStarter starter_;
  std::chrono::milliseconds round_;
  std::mutex mutex_;  // current_ and task_: rounds and stop() may meet
  std::optional<ControllerAccess> current_;
  std::unique_ptr<StreamTask> task_;
  std::jthread thread_;
};

}  // namespace qm::traffic
