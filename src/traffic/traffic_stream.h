#pragma once

// The "/traffic" stream task of one controller endpoint, and the follower
// that keeps exactly one such task pointed at the running core. Both are
// coroutines on the I/O context; neither holds a thread while it waits.
//
// Stream task: request, stream, end or failure, a 1-s pause, request again,
// until it is cancelled. Samples go into the traffic state under its lock
// (parsed before the lock is taken). After any end the latest sample is
// cleared at once, so the speeds read 0 while the history stays. A refused
// request (no answer, or a status from 400 to 599) writes one
// "log.trafficStreamFailed" line {error} per task, never more; the secret is
// in no line. A poisoned traffic lock ends the task. A cancellation drops
// the request in flight or ends the pause at once.
//
// Follower: a round reads the connection's published view (a poisoned
// record: nothing this round), and a round runs at the start and after
// each change of the view (and after the longest wait without one). The
// wanted endpoint is the connection's controller while CONNECTED with a
// core; when it differs from the one the current task follows, that task
// is stopped and its end awaited first, then the traffic state switches
// endpoint (a new session) and a new task starts for a present endpoint.
// So no late sample of an old core lands in a new session, and no task
// runs while the client is not connected.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/coroutine_task.h"
#include "base/log_buffer.h"
#include "connection/connection_view.h"
#include "connection/controller.h"
#include "traffic/traffic_state.h"

namespace qm::traffic {

inline constexpr std::chrono::milliseconds kStreamRetryPause{1000};
// Every change of the view wakes the follower; this only bounds its wait.
inline constexpr std::chrono::milliseconds kFollowerLongestWait{5000};

struct StreamTaskOptions {
  ControllerClient::StreamOptions stream;
  std::chrono::milliseconds retry_pause = kStreamRetryPause;
};

// The body of one stream task; ends when cancelled or when the traffic lock
// is found poisoned. REQUIRES: run on an executor that runs one handler at
// a time.
boost::asio::awaitable<void> run_traffic_stream(ControllerAccess endpoint, std::shared_ptr<TraySpeedState> state,
                                                std::shared_ptr<LogBuffer> logs, StreamTaskOptions options = {});

// The body of the stream task for one endpoint, started by the follower as
// a task of its own.
using StreamStarter = std::function<boost::asio::awaitable<void>(const ControllerAccess&)>;
StreamStarter real_stream_starter(std::shared_ptr<TraySpeedState> state, std::shared_ptr<LogBuffer> logs,
                                  StreamTaskOptions options = {});

class TrafficFollower {
 public:
  TrafficFollower(std::shared_ptr<const PublishedConnection> connection, std::shared_ptr<TraySpeedState> state,
                  StreamStarter starter, std::chrono::milliseconds longest_wait = kFollowerLongestWait);
  ~TrafficFollower();  // stop()
  TrafficFollower(const TrafficFollower&) = delete;
  TrafficFollower& operator=(const TrafficFollower&) = delete;

  // Runs the rounds on `executor`, the first at once; the stream tasks run
  // there too. REQUIRES: `executor` runs one handler at a time; started
  // once.
  void start(boost::asio::any_io_executor executor);
  // Ends the rounds and the current stream task, and waits for both (each
  // at most kCoroutineStopLimit). Twice is harmless. REQUIRES: not on the
  // executor's thread.
  void stop();
  // One round (tests), awaited on the executor the stream tasks are to run
  // on. False once the traffic lock was found poisoned: the follower has
  // ended.
  boost::asio::awaitable<bool> run_round();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<CoroutineTask> rounds_;
};

}  // namespace qm::traffic
