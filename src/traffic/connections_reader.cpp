/*
 * Polls the controller's "/connections" answer and feeds it to a monitor shared with other code.
 * The coroutine started by ConnectionsReader loops over poll_connections_once, which checks that
 * somebody is looking, snapshots the endpoint, fetches, snapshots again and only then touches the
 * monitor. The answer takes one of two paths: a frame read before the lock is taken, or a raw body
 * read while the lock is held. Failures travel as keyed errors in a Result and end up recorded in
 * the monitor, so a failed request does not end the loop, while a poisoned monitor lock does.
 */
#include "traffic/connections_reader.h"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/run_on.h"

namespace qm::traffic {

namespace asio = boost::asio;

// Turns the client's transport errors into this reader's own keys and keeps the detail. What is
// neither too large nor a broken read counts as unavailable.
asio::awaitable<Result<std::string>> fetch_connections_body(http::AsyncClient& http, const ControllerClient& client,
                                                            ControllerAccess access) {
  // Named, as every argument of a coroutine here: g++ 12 can destroy a
  // temporary passed by value to a coroutine twice.
  ControllerClient::Request get{"GET", "/connections", std::nullopt, true};
  Result<ControllerAnswer> answer = co_await client.send(http, std::move(access), std::move(get));
  if (!answer) {
    const std::string& kind = answer.error().key;
    if (kind == ControllerClient::kTooLarge) co_return fail(keys::kConnectionsTooLarge, answer.error().detail);
    if (kind == ControllerClient::kRead) co_return fail(keys::kConnectionsReadInterrupted, answer.error().detail);
    co_return fail(keys::kConnectionsUnavailable, answer.error().detail);
  }
  // The client reports an HTTP error status as a successful answer, so it is sorted out here: a
  // 404 fails with the detail "status 404" and its body is dropped.
  if (answer->status >= 400 && answer->status <= 599) {
    co_return fail(keys::kConnectionsReadRejected, "status " + std::to_string(answer->status));
  }
  co_return std::move(answer->body);
}

asio::awaitable<Result<Frame>> fetch_connections(http::AsyncClient& http, const ControllerClient& client,
                                                 ControllerAccess access, std::vector<Connection> reuse) {
  Result<std::string> body = co_await fetch_connections_body(http, client, std::move(access));
  if (!body) co_return fail(std::move(body.error()));
  co_return read_connections_frame(*body, std::move(reuse));
}

asio::awaitable<Result<Frame>> fetch_connections(http::AsyncClient& http, const ControllerClient& client,
                                                 ControllerAccess access) {
  // The empty vector has a name for the same reason as the request above: no temporary goes by
  // value into a coroutine.
  std::vector<Connection> none;
  co_return co_await fetch_connections(http, client, std::move(access), std::move(none));
}

namespace {

// One request on a client of its own: made and dropped on the reader's
// executor, as the HTTP client requires.
asio::awaitable<Result<std::string>> fetch_body_once(std::shared_ptr<const ControllerClient> client,
                                                     ControllerAccess access) {
  // The HTTP client lives in this coroutine's frame and is passed on by reference, so the inner
  // call has to be awaited here; returning its awaitable would leave that reference dangling. The
  // shared pointer parameter likewise keeps the controller client alive until the request ends.
  http::AsyncClient http(co_await asio::this_coro::executor);
  co_return co_await fetch_connections_body(http, *client, std::move(access));
}

asio::awaitable<Result<Frame>> fetch_once(std::shared_ptr<const ControllerClient> client, ControllerAccess access,
                                          std::vector<Connection> reuse) {
  http::AsyncClient http(co_await asio::this_coro::executor);
  co_return co_await fetch_connections(http, *client, std::move(access), std::move(reuse));
}

}  // namespace

ReaderHooks client_reader_hooks(std::shared_ptr<const PublishedConnection> connection,
                                std::function<asio::awaitable<bool>()> window_visible,
                                std::optional<asio::any_io_executor> apply_on) {
  ReaderHooks hooks;
  hooks.snapshot = [connection] { return snapshot_controller_access(*connection); };
  hooks.connected_at = [connection] { return connection->read()->connected_at; };
  hooks.window_visible = std::move(window_visible);
  auto client = std::make_shared<const ControllerClient>();
  // The hook is a plain function that returns an awaitable. fetch_once takes its arguments by
  // value, so the coroutine's frame has its own copies of the access and the client pointer and
  // does not depend on the caller's reference.
  hooks.fetch = [client](const ControllerAccess& access, std::vector<Connection> reuse) {
    return fetch_once(client, access, std::move(reuse));
  };
  // With this hook set, poll_connections_once takes the body path and leaves `fetch` alone.
  hooks.fetch_body = [client](const ControllerAccess& access) { return fetch_body_once(client, access); };
  hooks.apply_on = std::move(apply_on);
  return hooks;
}

namespace {

// Step 5 for a body, under the monitor's lock.
PollResult apply_body(ConnectionsMonitor& monitor, const ReaderHooks& hooks, Result<std::string>& body) {
  auto locked = monitor.data.lock();
  if (locked.poisoned()) return PollResult::kPoisoned;
  // The empty Status only fills the place when there is no body; the branch below looks at `body`
  // first and so never reads it.
  Status applied = body ? apply_connections_answer(*locked, std::move(*body), hooks.now()) : Status{};
  if (!body) {
    record_poll_failure(*locked, body.error().text());
  } else if (!applied) {
    record_poll_failure(*locked, applied.error().text());
  }
  return PollResult::kPolled;
}

// Steps 3 to 5 with the body read under the monitor's lock.
asio::awaitable<PollResult> poll_body(ConnectionsMonitor& monitor, const ReaderHooks& hooks,
                                      const ControllerAccess& endpoint) {
  Result<std::string> body = co_await hooks.fetch_body(endpoint);
  // An unreadable snapshot or an absent endpoint drops the answer just as a different endpoint
  // does, since none of them shows that the answer still belongs to the current core.
  Result<std::optional<ControllerAccess>> after = hooks.snapshot();
  // The core changed while we asked: the answer belongs to nobody.
  if (!after || !*after || **after != endpoint) co_return PollResult::kPolled;
  if (!hooks.apply_on) co_return apply_body(monitor, hooks, body);
  // The lock may be held by a command on the blocking pool, and reading ten
  // thousand connections takes milliseconds: neither waits on the I/O
  // thread.
  co_return co_await run_on(*hooks.apply_on, [&] { return apply_body(monitor, hooks, body); });
}

}  // namespace

asio::awaitable<PollResult> poll_connections_once(ConnectionsMonitor& monitor, ConnectionsWatch& watch,
                                                  const ReaderHooks& hooks) {
  // The watch is tested first, so the window is not asked about while nobody watches.
  if (!read_connections_watch(watch) || !co_await hooks.window_visible()) co_return PollResult::kIdle;
  Result<std::optional<ControllerAccess>> before = hooks.snapshot();
  // Leaves the monitor as it was: an unreadable record does not show that the core is gone.
  if (!before) co_return PollResult::kPolled;
  std::vector<Connection> reuse;
  {
    // The inner block releases the lock before the request below is awaited.
    auto locked = monitor.data.lock();
    if (locked.poisoned()) co_return PollResult::kPoisoned;
    reset_connections_monitor(*locked, *before, hooks.connected_at ? hooks.connected_at() : std::nullopt);
    if (!hooks.fetch_body) {
      // Lets the frame path refill old records instead of allocating new ones. A moved-from vector
      // has an unspecified content, hence the clear. The body path leaves the records in the
      // monitor.
      reuse = std::move(locked->reusable);
      locked->reusable.clear();
    }
  }
  // Tested only after the reset above, so that the monitor learns of a missing endpoint before the
  // pass ends.
  if (!*before) co_return PollResult::kPolled;
  const ControllerAccess endpoint = **before;
  if (hooks.fetch_body) co_return co_await poll_body(monitor, hooks, endpoint);
  Result<Frame> frame = co_await hooks.fetch(endpoint, std::move(reuse));
  Result<std::optional<ControllerAccess>> after = hooks.snapshot();
  // The core changed while we asked: the answer belongs to nobody.
  if (!after || !*after || **after != endpoint) co_return PollResult::kPolled;
  // A fresh lock, so poisoning is tested again: another holder may have failed during the request.
  auto locked = monitor.data.lock();
  if (locked.poisoned()) co_return PollResult::kPoisoned;
  if (frame) {
    process_connections(*locked, std::move(*frame), hooks.now());
  } else {
    record_poll_failure(*locked, frame.error().text());
  }
  co_return PollResult::kPolled;
}

namespace {

// The shared pointers are taken by value, so the coroutine's frame keeps the monitor, the watch
// and the hooks alive for as long as it runs.
asio::awaitable<void> read_connections(std::shared_ptr<ConnectionsMonitor> monitor,
                                       std::shared_ptr<ConnectionsWatch> watch,
                                       std::shared_ptr<const ReaderHooks> hooks) {
  for (;;) {
    // Counted before the pass, so that a watch change during the poll already differs from `seen`
    // and the wait below returns at once instead of missing it.
    std::uint64_t seen = watch->changes.count();
    PollResult result = co_await poll_connections_once(*monitor, *watch, *hooks);
    if (result == PollResult::kPoisoned) {
      spdlog::error("connections monitor lock poisoned; the connections reader ends");
      co_return;
    }
    // The window's visibility comes with no notice, so a hidden window is
    // looked at again; a watch that changes ends any pause at once.
    std::chrono::milliseconds pause = hooks->poll_pause;
    // kIdle covers two cases, so the watch is read again to tell them apart. With the default
    // hooks the pause is 1000 ms after a poll, 250 ms for a hidden window and 5000 ms without a
    // watcher. It runs from the end of the pass: a poll of 200 ms makes the next one start about
    // 1200 ms after it began.
    if (result == PollResult::kIdle) {
      pause = read_connections_watch(*watch) ? hooks->idle_look : kUnwatchedLongestWait;
    }
    (void)co_await watch->changes.wait(seen, std::chrono::steady_clock::now() + pause);
  }
}

}  // namespace

ConnectionsReader::ConnectionsReader(std::shared_ptr<ConnectionsMonitor> monitor,
                                     std::shared_ptr<ConnectionsWatch> watch, ReaderHooks hooks)
    : monitor_(std::move(monitor)),
      watch_(std::move(watch)),
      hooks_(std::make_shared<const ReaderHooks>(std::move(hooks))) {}

ConnectionsReader::~ConnectionsReader() { stop(); }

void ConnectionsReader::start(asio::any_io_executor executor) {
  // The coroutine gets its own shares of the members and no pointer to this reader.
  task_ = std::make_unique<CoroutineTask>(executor, read_connections(monitor_, watch_, hooks_), "connections reader");
}

// Does nothing before start(), and the reset makes a second call harmless, so the destructor may
// follow an explicit stop().
void ConnectionsReader::stop() {
  if (task_ && !task_->stop()) spdlog::warn("the connections reader did not end in time");
  task_.reset();
}

}  // namespace qm::traffic
