/*
 * Keeps one "/traffic" stream open to the controller of the present connection and stores its
 * samples in the shared traffic state. A round compares the published access with the one followed
 * so far and, if they differ, ends the old stream task, counts the new session and starts the next
 * task, in that order. The stream task is bound to one endpoint and retries it until it is stopped
 * or finds the state's lock poisoned. Rounds run on the executor while stop() may come from
 * another thread, so the task and the current access are guarded by a mutex.
 */
#include "traffic/traffic_stream.h"

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "net/async_http_client.h"

namespace qm::traffic {

namespace asio = boost::asio;

// Takes its arguments by value, so the coroutine owns them: the reference the starter was given
// need not outlive that call.
boost::asio::awaitable<void> run_traffic_stream(ControllerAccess endpoint, std::shared_ptr<TraySpeedState> state,
                                                std::shared_ptr<LogBuffer> logs, StreamTaskOptions options) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  http::AsyncClient transport(executor);
  ControllerClient client;
  asio::steady_timer pause(executor);
  StreamLineSplitter splitter;
  // Never reset, so a controller that stays away gives one log line per task and not one per
  // retry.
  bool logged = false;
  // Carries a poisoned lock out of the callback, which can end the stream but not the coroutine.
  bool broken = false;
  // Runs on the I/O thread for each piece: a line a second, parsed before
  // the traffic lock is taken and held for the push alone.
  auto on_piece = [&splitter, &broken, state](std::string_view piece) {
    Result<std::vector<Speed>> samples = splitter.feed(piece);
    if (!samples) return false;
    if (samples->empty()) return true;
    // Taken before the lock, so waiting for it does not shift the stamps.
    MonotonicTime now = MonotonicClock::now();
    auto locked = state->data.lock();
    if (locked.poisoned()) {
      broken = true;
      return false;
    }
    push_traffic_samples(*locked, *samples, now);
    return true;
  };
  for (;;) {
    // A half line left by the previous stream would otherwise be glued to the first line of this
    // one, and a refused line would fail it again.
    splitter.clear();
    std::string path = "/traffic";
    // A fresh copy for each attempt, because the stream call takes it by move.
    std::function<bool(std::string_view)> sink = on_piece;
    Result<ControllerClient::StreamResult> result =
        co_await client.stream(transport, endpoint, std::move(path), options.stream, std::move(sink));
    std::optional<std::string> failure;
    if (!result) {
      failure = result.error().detail;
    } else if (result->end == ControllerClient::StreamEnd::kRejected) {
      failure = fmt::format("HTTP status {} for /traffic", http::status_text(result->status));
    }
    if (failure && !logged) {
      logged = true;
      append_log_line(*logs, message_with_values(keys::kLogTrafficStreamFailed, {{"error", Json(*failure)}}));
    }
    if (broken) co_return;
    {
      auto locked = state->data.lock();
      if (locked.poisoned()) co_return;
      // The stream has ended, so the tray shows dashes at once and not the last rate for up to 3 s
      // more. The history is kept, as the session goes on.
      locked->latest.reset();
    }
    // A cancellation ends the wait, and the coroutine at its next co_await.
    pause.expires_after(options.retry_pause);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

StreamStarter real_stream_starter(std::shared_ptr<TraySpeedState> state, std::shared_ptr<LogBuffer> logs,
                                  StreamTaskOptions options) {
  // A plain lambda, not a coroutine: it copies its captures into the arguments, so a running task
  // does not depend on the starter.
  return [state = std::move(state), logs = std::move(logs), options](const ControllerAccess& endpoint) {
    return run_traffic_stream(endpoint, state, logs, options);
  };
}

// What the rounds and the stop share; the coroutines hold it, so a stop
// that runs out of time leaves nothing they point into.
struct TrafficFollower::Shared {
  std::shared_ptr<const PublishedConnection> connection;
  std::shared_ptr<TraySpeedState> state;
  StreamStarter starter;
  std::chrono::milliseconds longest_wait;
  std::mutex mutex;  // current and task: rounds and stop() may meet
  // The access applied by the last completed round; none at first, which matches a state without
  // an endpoint.
  std::optional<ControllerAccess> current;
  std::unique_ptr<CoroutineTask> task;
};

namespace {

// One pass of the follower. Answers false only when the traffic state's lock is poisoned, which
// ends the loop; in the other cases another round may follow.
asio::awaitable<bool> follow_round(std::shared_ptr<TrafficFollower::Shared> shared) {
  Result<std::optional<ControllerAccess>> wanted = snapshot_controller_access(*shared->connection);
  if (!wanted) co_return true;  // a poisoned record: next round
  std::unique_ptr<CoroutineTask> old;
  {
    std::lock_guard lock(shared->mutex);
    if (*wanted == shared->current) co_return true;
    // Taken out under the mutex but awaited outside it, since a lock held across a suspension
    // would block stop(). `current` keeps its old value until the end, so a round cut short leaves
    // the difference for the next one to find.
    old = std::move(shared->task);
  }
  // The old task ends before the session changes, so none of its samples
  // can land in the new one.
  if (old && !co_await old->stop_async()) {
    // Stopped meanwhile: the follower's stop ends whatever is left.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return true;
    spdlog::warn("the traffic stream did not end in time");
  }
  {
    // The block frees the traffic lock before the mutex is taken and the starter runs, so the two
    // are not nested and the starter may take the traffic lock itself.
    auto locked = shared->state->data.lock();
    if (locked.poisoned()) {
      spdlog::error("traffic state lock poisoned; the traffic follower ends");
      co_return false;
    }
    set_traffic_endpoint(*locked, *wanted);
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Held to the end of the round, so no co_await may be added below this line.
  std::lock_guard lock(shared->mutex);
  shared->current = *wanted;
  // With no access nothing is started, and `task` is already null from the move above.
  if (shared->current) {
    shared->task = std::make_unique<CoroutineTask>(executor, shared->starter(*shared->current), "traffic stream");
  }
  co_return true;
}

asio::awaitable<void> follow(std::shared_ptr<TrafficFollower::Shared> shared) {
  // Points into the connection, which the `shared` parameter keeps alive for as long as this
  // coroutine runs.
  const ChangeNotice& changes = shared->connection->changes();
  for (;;) {
    // Read before the round, so a change that arrives during it is not taken as seen and the wait
    // does not sleep through it. The deadline brings another round even without a change, which is
    // how a round that could not read the record is made up for.
    std::uint64_t seen = changes.count();
    if (!co_await follow_round(shared)) co_return;
    (void)co_await changes.wait(seen, std::chrono::steady_clock::now() + shared->longest_wait);
  }
}

}  // namespace

TrafficFollower::TrafficFollower(std::shared_ptr<const PublishedConnection> connection,
                                 std::shared_ptr<TraySpeedState> state, StreamStarter starter,
                                 std::chrono::milliseconds longest_wait)
    : shared_(std::make_shared<Shared>()) {
  shared_->connection = std::move(connection);
  shared_->state = std::move(state);
  shared_->starter = std::move(starter);
  shared_->longest_wait = longest_wait;
}

// Harmless after an explicit stop(), which leaves both task pointers null.
TrafficFollower::~TrafficFollower() { stop(); }

void TrafficFollower::start(asio::any_io_executor executor) {
  rounds_ = std::make_unique<CoroutineTask>(executor, follow(shared_), "traffic follower");
}

// The rounds must end first: a round still running could start a new stream after the old one was
// taken away.
void TrafficFollower::stop() {
  if (rounds_ && !rounds_->stop()) spdlog::warn("the traffic follower did not end in time");
  rounds_.reset();
  std::unique_ptr<CoroutineTask> task;
  {
    std::lock_guard lock(shared_->mutex);
    // Moved out so that the wait below happens without the mutex. A late round needing the mutex
    // would otherwise block the I/O thread on which the stream has to end.
    task = std::move(shared_->task);
  }
  if (task && !task->stop()) spdlog::warn("the traffic stream did not end in time");
}

asio::awaitable<bool> TrafficFollower::run_round() { return follow_round(shared_); }

}  // namespace qm::traffic
