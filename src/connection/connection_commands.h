#pragma once

// The connection's commands, each registered with the windows that may call
// it (register_connection_commands): connect, disconnect, the mode switch,
// the node selection, the front end's question where the connection
// stands, and the profile and network settings commands
// (profile_commands.h, network_settings_commands.h). The one way these
// commands wait for the whole record is in locked_command.h.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "host/args.h"
#include "host/command_table.h"
#include "host/invoke.h"
#include "host/runtime.h"

namespace qm {

// connect {mode, profile?} and disconnect (async): see connection.h. The
// connect is driven on the I/O context (connect_driver.h), each step on the
// blocking pool. disconnect raises the interrupt in the dispatcher's own
// call, on the transport's thread, before it queues for anything, so a
// connect under way gives up at its next check however busy the pools are;
// the disconnect then waits for its end without a thread.
boost::asio::awaitable<Result<OrderedJson>> connect_command(host::Invoke& call);
boost::asio::awaitable<Result<OrderedJson>> disconnect_command(host::Invoke& call);

// connection_state (async): the ConnectionSnapshot of the record as last
// published (connection_view.h), at once: a page's question never waits
// behind a connect or anything else that holds the record. A record a holder failed inside
// answers kPoisonedLockText. Managed state: PublishedConnection.
boost::asio::awaitable<Result<OrderedJson>> connection_state(host::Invoke& call);

// set_connection_mode {mode, config?, origin?} (async): waits for the
// record without a thread, once no connect is under way; answers null
// (mode_switch.h).
boost::asio::awaitable<Result<Json>> set_connection_mode_command(host::Invoke& call);

// select_node {tag, selector?} and get_auto_selection {}, with the managed
// connection record and the shared controller client (node_selection.h).
Result<Json> select_node(host::Invoke& call);
Result<OrderedJson> get_auto_selection(host::Invoke& call);

// Every command of the connection area, granted to the main window.
void register_connection_commands(host::CommandTable& table);

}  // namespace qm
