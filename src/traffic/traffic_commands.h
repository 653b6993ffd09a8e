#pragma once

// The traffic area's part of the set-up hook, its exit step and its
// commands.
//
// Set-up (after the tray and the shortcuts): start_tray_speed registers the
// TraySpeedState and starts the endpoint follower, which runs the "/traffic"
// stream task while connected; new_connections_watch registers the
// ConnectionsMonitor, the ConnectionsWatch and the application icon source
// and starts the connections reader. Both are coroutines on the runtime's
// I/O context (each on a strand of its own) and run until
// stop_traffic_tasks, which the exit handler calls before the application
// goes (they hold the application's window for the visibility question).
//
// The tray's speed display reads the TraySpeedState from managed state with
// read_tray_speed (traffic_state.h).
//
// Commands:
//   list_connections        (blocking) -> ConnectionsView
//   set_connection_watch    (sync) {kind, on, ticket} -> null
//   close_connections       (blocking) {session, id: string|null} -> null
//   connection_traffic      (blocking) -> traffic totals, speeds, history
//   set_application_policy  (blocking) {app, policy} -> {policies, applied, closed}
//   application_icon        (blocking) {app} -> PNG bytes as numbers, or null

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_view.h"
#include "host/app.h"
#include "host/command_table.h"
#include "host/state_store.h"

namespace qm::traffic {

void start_tray_speed(host::App& app, std::shared_ptr<const PublishedConnection> connection);
void new_connections_watch(host::App& app, std::shared_ptr<const PublishedConnection> connection);

// Stops the follower (and its stream task) and the reader, if they were
// started, and waits for their ends. Twice is harmless.
void stop_traffic_tasks(const host::StateStore& state);

void register_traffic_commands(host::CommandTable& table);

// Whether the main window's page can be seen, for the reader: no such
// window is false; a question the loop does not answer within 1 s counts as
// visible. Awaited on a strand of the runtime's I/O context.
boost::asio::awaitable<bool> main_window_visible(host::App& app);

}  // namespace qm::traffic
