/*
 * Ties the traffic area to the application. The two start functions put the shared states under
 * management, build one background task each and file it in a TrafficTasks record; the command
 * handlers look up the same states by type, so pages read what the tasks work on. A handler
 * unpacks its arguments, returns at the first that fails and leaves the work to the area's own
 * functions. A LogBuffer must be managed before start_tray_speed, and stop_traffic_tasks must run
 * while the App still exists, because the reader's visibility hook keeps a bare pointer to it.
 */
#include "traffic/traffic_commands.h"

#include <boost/asio/strand.hpp>

#include "base/fatal.h"
#include "base/message_keys.h"
#include "connection/connection_hold.h"
#include "host/args.h"
#include "settings/settings_store.h"
#include "traffic/app_icons.h"
#include "traffic/app_policies.h"
#include "traffic/close_connections.h"
#include "traffic/connections_monitor.h"
#include "traffic/connections_reader.h"
#include "traffic/traffic_state.h"
#include "traffic/traffic_stream.h"

namespace qm::traffic {

namespace {

constexpr std::chrono::milliseconds kVisibilityWait{1000};

// The background tasks of the area, held as managed state so that the exit
// handler can stop them while the application still exists.
struct TrafficTasks {
  // Members go in reverse order, so the reader is destroyed before the follower, the same order in
  // which stop_traffic_tasks stops them.
  std::unique_ptr<TrafficFollower> follower;
  std::unique_ptr<ConnectionsReader> reader;
};

// Returns what the store holds, not the object just made: stop_traffic_tasks finds the record
// through the same lookup, so a task filed here is one it will stop.
std::shared_ptr<TrafficTasks> tasks_of(host::App& app) {
  auto tasks = std::make_shared<TrafficTasks>();
  app.manage(tasks);
  return app.state().get<TrafficTasks>();
}

// Optional {session, revision}: the view the page holds, so that rows it
// has come short (see connections_view).
Result<OutgoingJson> list_connections(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> session, host::optional_arg<std::uint64_t>(call, "session"));
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> revision, host::optional_arg<std::uint64_t>(call, "revision"));
  // A mark needs both numbers. With only one of them, say a session without a revision, `since`
  // stays empty and the view is built as for a page that holds nothing.
  std::optional<ViewMark> since;
  if (session && revision) since = ViewMark{*session, *revision};
  ASSIGN_OR_RETURN(auto monitor, host::state<ConnectionsMonitor>(call, "state"));
  auto locked = monitor->data.lock();
  // Checked before the data is touched, so a poisoned monitor becomes an error for the page and
  // not a view.
  if (locked.poisoned()) return fail(keys::kConnectionsListFailed, "connections monitor lock poisoned");
  return OutgoingJson(connections_view(*locked, since));
}

Result<Json> set_connection_watch(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string kind, host::arg<std::string>(call, "kind"));
  ASSIGN_OR_RETURN(bool on, host::arg<bool>(call, "on"));
  ASSIGN_OR_RETURN(std::uint64_t ticket, host::arg<std::uint64_t>(call, "ticket"));
  // The calling page's id: each page's watch is its own.
  ASSIGN_OR_RETURN(std::optional<std::string> page, host::optional_arg<std::string>(call, "page"));
  ASSIGN_OR_RETURN(auto watch, host::state<ConnectionsWatch>(call, "watch"));
  RETURN_IF_ERROR(set_connection_watch_slot(*watch, kind, on, ticket, page.value_or("")));
  return Json(nullptr);
}

Result<Json> close_connections_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::uint64_t session, host::arg<std::uint64_t>(call, "session"));
  ASSIGN_OR_RETURN(std::optional<std::string> id, host::optional_arg<std::string>(call, "id"));
  ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(auto monitor, host::state<ConnectionsMonitor>(call, "state"));
  // Made for this one call; the handler returns only after the close has been answered, so a
  // failure reaches the page.
  ControllerClient client;
  RETURN_IF_ERROR(close_connections(*connection, *monitor, client, session, id));
  return Json(nullptr);
}

Result<Json> connection_traffic(host::Invoke& call) {
  ASSIGN_OR_RETURN(auto monitor, host::state<ConnectionsMonitor>(call, "state"));
  ASSIGN_OR_RETURN(auto traffic, host::state<TraySpeedState>(call, "traffic"));
  ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  // The connect time is read at each call, so the totals are worked out against the connection as
  // published now, not as it was when the page opened.
  return connection_traffic_blocking(*traffic, *monitor, MonotonicClock::now(), connection->read()->connected_at);
}

// Waits for the connection's record without a thread; the change runs on the
// blocking pool with the record held.
boost::asio::awaitable<Result<Json>> set_application_policy(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string app, host::arg<std::string>(call, "app"));
  CO_ASSIGN_OR_RETURN(std::string policy, host::arg<std::string>(call, "policy"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> store, host::state<SettingsStore>(call, "store"));
  // Named: see host/command_table.h.
  std::function<Result<Json>(ConnectionHold&)> body = [store, app, policy](ConnectionHold& hold) -> Result<Json> {
    ControllerClient client;
    PolicyDeps deps;
    // PolicyDeps holds bare pointers. The client lives in this frame, and the store is kept alive
    // by the shared_ptr the lambda captured, so both outlast the blocking call below.
    deps.store = store.get();
    deps.client = &client;
    ASSIGN_OR_RETURN(AppPolicyResult result, set_application_policy_blocking(hold, deps, app, policy));
    return app_policy_result_json(result);
  };
  Result<Json> answer = co_await with_connection_hold(call, std::move(body));
  co_return answer;
}

Result<Json> application_icon(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string app, host::arg<std::string>(call, "app"));
  ASSIGN_OR_RETURN(auto monitor, host::state<ConnectionsMonitor>(call, "state"));
  ASSIGN_OR_RETURN(auto icons, host::state<platform::AppIconSource>(call, "icons"));
  // The monitor goes along because the path comes from the page: a path that no connection reports
  // is answered with null, not with an icon.
  return application_icon_blocking(*monitor, *icons, app);
}

}  // namespace

boost::asio::awaitable<bool> main_window_visible(host::App& app) {
  std::string label = "main";
  // The switch has no default, so a compiler that checks enumerations can point here when a
  // Visibility value is added.
  switch (co_await app.async_window_visibility(std::move(label), kVisibilityWait)) {
    case host::App::Visibility::kNoWindow: co_return false;
    case host::App::Visibility::kHidden: co_return false;
    case host::App::Visibility::kVisible: co_return true;
    // No answer in time is taken as visible, so a busy window loop does not make the reader
    // believe that the page is hidden.
    case host::App::Visibility::kUnknown: co_return true;
  }
  co_return true;
}

void start_tray_speed(host::App& app, std::shared_ptr<const PublishedConnection> connection) {
  auto state = std::make_shared<TraySpeedState>();
  app.manage(state);
  // Read back so that the follower, the stream and the commands share the managed object.
  state = app.state().get<TraySpeedState>();
  // The connection's log, managed with the record.
  std::shared_ptr<LogBuffer> logs = app.state().get<LogBuffer>();
  if (!logs) fatal("no connection log");
  auto follower = std::make_unique<TrafficFollower>(std::move(connection), state, real_stream_starter(state, logs));
  // The strand keeps the follower's steps from running at the same time, even if several threads
  // serve the I/O context.
  follower->start(boost::asio::make_strand(app.runtime().io()));
  // Moving the unique_ptr does not move the follower itself, so the task started above is
  // undisturbed.
  tasks_of(app)->follower = std::move(follower);
}

void new_connections_watch(host::App& app, std::shared_ptr<const PublishedConnection> connection) {
  auto monitor = std::make_shared<ConnectionsMonitor>();
  auto watch = std::make_shared<ConnectionsWatch>();
  app.manage(monitor);
  app.manage(watch);
  app.manage<platform::AppIconSource>(platform::make_app_icon_source());
  // The hook below outlives this call, so it captures a pointer to the App and not the local
  // reference; the App has to outlive the reader's last question.
  host::App* handle = &app;
  auto reader = std::make_unique<ConnectionsReader>(
      app.state().get<ConnectionsMonitor>(), app.state().get<ConnectionsWatch>(),
      client_reader_hooks(
          std::move(connection), [handle] { return main_window_visible(*handle); },
          app.runtime().blocking().get_executor()));
  reader->start(boost::asio::make_strand(app.runtime().io()));
  tasks_of(app)->reader = std::move(reader);
}

void stop_traffic_tasks(const host::StateStore& state) {
  std::shared_ptr<TrafficTasks> tasks = state.get<TrafficTasks>();
  // No record means that neither start function got as far as filing a task. A record with only
  // one task is covered by the two checks that follow.
  if (!tasks) return;
  if (tasks->reader) tasks->reader->stop();
  if (tasks->follower) tasks->follower->stop();
}

void register_traffic_commands(host::CommandTable& table) {
  table.add_blocking("list_connections", host::kMainOnly, list_connections);
  table.add_sync("set_connection_watch", host::kMainOnly, set_connection_watch);
  // Waits on the core's controller: off the blocking pool.
  table.add_network("close_connections", host::kMainOnly, close_connections_command);
  // The speed window shows these totals too: its only application command.
  table.add_blocking("connection_traffic", host::kMainAndSpeed, connection_traffic);
  table.add_async("set_application_policy", host::kMainOnly, set_application_policy);
  table.add_blocking("application_icon", host::kMainOnly, application_icon);
}

}  // namespace qm::traffic
