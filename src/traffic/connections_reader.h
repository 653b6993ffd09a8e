#pragma once

// The connections reader: a coroutine on the I/O context that asks the
// running core's controller for "/connections" about once a second, but
// only while a watch slot is on and the main window is visible. While the
// window is hidden it only looks again every 250 ms and sends nothing;
// while nobody watches it sleeps until a page starts to. Every poll:
//   1. snapshot the controller access from the connection's published view
//      (a poisoned record skips the poll);
//   2. under the monitor's lock, adopt that endpoint (a new one starts a
//      session; none marks the core gone);
//   3. GET "/connections" (3 s in all, 8 MiB, no proxy, no redirect) and
//      read the frame, or a failure key;
//   4. snapshot again: an answer whose endpoint has changed meanwhile is
//      dropped without a trace;
//   5. under the monitor's lock, apply the frame or record the failure
//      (the running client reads the body there, against the answer
//      before: a few milliseconds at ten thousand connections, on the
//      blocking pool rather than the I/O thread).
// The reader never holds the monitor's lock across a request or a wait. A
// poisoned monitor lock ends it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/coroutine_task.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "connection/controller.h"
#include "connection/recovery.h"
#include "net/async_http_client.h"
#include "traffic/connection_records.h"
#include "traffic/connections_monitor.h"

namespace qm::traffic {

inline constexpr std::chrono::milliseconds kIdleLook{250};
inline constexpr std::chrono::milliseconds kPollPause{1000};
// A page that starts to look wakes the reader; this only bounds its sleep.
inline constexpr std::chrono::milliseconds kUnwatchedLongestWait{5000};

// GET "/connections" and read the frame. Errors (the monitor's keys):
//   "native.connectionsUnavailable"     no answer (refused, time-out);
//   "native.connectionsReadRejected"    a status from 400 to 599;
//   "native.connectionsReadInterrupted" the body broke off (time-out too);
//   "native.connectionsTooLarge"        more than 8,388,608 bytes;
//   "native.connectionsDataInvalid"     not a readable frame.
// Any other status, a redirect included, is read as an answer.
// `reuse` goes to read_connections_frame. REQUIRES: awaited on `http`'s
// executor.
boost::asio::awaitable<Result<Frame>> fetch_connections(http::AsyncClient& http, const ControllerClient& client,
                                                        ControllerAccess access, std::vector<Connection> reuse);
boost::asio::awaitable<Result<Frame>> fetch_connections(http::AsyncClient& http, const ControllerClient& client,
                                                        ControllerAccess access);

// GET "/connections" with the same errors, but the body is returned unread
// (its reading errors come from apply_connections_answer, which reads it
// against the monitor's kept answer).
boost::asio::awaitable<Result<std::string>> fetch_connections_body(http::AsyncClient& http,
                                                                   const ControllerClient& client,
                                                                   ControllerAccess access);

// What the reader works with; tests hand in their own. The awaited hooks
// are awaited on the reader's executor.
struct ReaderHooks {
  std::function<Result<std::optional<ControllerAccess>>()> snapshot;
  // When the connection that runs came up (none: not up, or unknown).
  std::function<std::optional<MonotonicTime>()> connected_at;
  std::function<boost::asio::awaitable<bool>()> window_visible;
  // The second argument: records to read into again (the monitor's
  // `reusable`).
  std::function<boost::asio::awaitable<Result<Frame>>(const ControllerAccess&, std::vector<Connection>)> fetch;
  // When set, used instead of `fetch`: the answer's body, read and applied
  // in one step under the monitor's lock (apply_connections_answer), so
  // that the connections that did not change are not read again. An
  // unreadable body is recorded as "native.connectionsDataInvalid".
  std::function<boost::asio::awaitable<Result<std::string>>(const ControllerAccess&)> fetch_body;
  // Where that step runs (the blocking pool); none: on the reader's own
  // executor.
  std::optional<boost::asio::any_io_executor> apply_on;
  std::function<MonotonicTime()> now = [] { return MonotonicClock::now(); };
  std::chrono::milliseconds idle_look = kIdleLook;
  std::chrono::milliseconds poll_pause = kPollPause;
};

// The hooks of the running client: the connection's snapshot,
// `window_visible`, the body read on `apply_on`, and one controller client
// for the reader's whole life (both fetches), each request on an HTTP
// client of its own made on the reader's executor.
ReaderHooks client_reader_hooks(std::shared_ptr<const PublishedConnection> connection,
                                std::function<boost::asio::awaitable<bool>()> window_visible,
                                std::optional<boost::asio::any_io_executor> apply_on = std::nullopt);

enum class PollResult {
  kIdle,      // nobody watches or the window is hidden: nothing was asked
  kPolled,    // a poll ran (or was skipped for a poisoned record)
  kPoisoned,  // the monitor's lock is poisoned: the reader ends
};

// One pass of the reader (tests drive it directly).
boost::asio::awaitable<PollResult> poll_connections_once(ConnectionsMonitor& monitor, ConnectionsWatch& watch,
                                                         const ReaderHooks& hooks);

class ConnectionsReader {
 public:
  ConnectionsReader(std::shared_ptr<ConnectionsMonitor> monitor, std::shared_ptr<ConnectionsWatch> watch,
                    ReaderHooks hooks);
  ~ConnectionsReader();  // stop()
  ConnectionsReader(const ConnectionsReader&) = delete;
  ConnectionsReader& operator=(const ConnectionsReader&) = delete;

  // Runs the passes on `executor`, the first at once. REQUIRES: `executor`
  // runs one handler at a time; started once.
  void start(boost::asio::any_io_executor executor);
  // Ends a pause or a request in flight at once and waits for the reader's
  // end (at most kCoroutineStopLimit). REQUIRES: not on the executor's
  // thread.
  void stop();

 private:
  std::shared_ptr<ConnectionsMonitor> monitor_;
  std::shared_ptr<ConnectionsWatch> watch_;
  std::shared_ptr<const ReaderHooks> hooks_;
  std::unique_ptr<CoroutineTask> task_;
};

}  // namespace qm::traffic
