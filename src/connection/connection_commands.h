#pragma once

// The connection's commands, each registered with the windows that may call
// it (register_connection_commands): connect, disconnect, the mode switch,
// the node selection, the front end's question where the connection
// stands, and the profile and network settings commands
// (profile_commands.h, network_settings_commands.h); and the one way every
// command that needs the whole Core record waits for it.
//
// Waiting for the Core lock costs no thread: a connect holds the lock for up
// to 35 s (port wait and egress check), and a page that polls the state
// meanwhile must not use up the blocking pool and so queue the disconnect
// that would cancel that connect. Commands queue in the lock's line
// (host/async_lock.h) and take a pool thread only once they hold the lock.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/core.h"
#include "host/args.h"
#include "host/async_lock.h"
#include "host/command_table.h"
#include "host/invoke.h"
#include "host/runtime.h"

namespace qm {

// Waits for the Core lock of `call`'s managed state without a thread, then
// runs `body` with it on the blocking pool; the lock is released there when
// the body returns. The body checks the guard for poison itself. Answers
// what the body answers (a Json, or an OrderedJson where the member order
// is part of the answer).
using LockedCoreBody = std::function<Result<Json>(CoreGuard)>;
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&, CoreGuard>> with_core_lock(host::Invoke& call, Body body) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  CoreGuard locked = co_await host::async_lock(*core, boost::asio::use_awaitable);
  co_return co_await call.runtime->run_blocking([&body, &locked] { return body(std::move(locked)); });
}

// connect {mode} and disconnect (async): see connection.h. disconnect raises
// the interrupt in the dispatcher's own call, on the transport's thread,
// before it queues for anything, so a connect holding the lock gives up at
// its next check however busy the pools are.
boost::asio::awaitable<Result<OrderedJson>> connect_command(host::Invoke& call);
boost::asio::awaitable<Result<OrderedJson>> disconnect_command(host::Invoke& call);

// connection_state (async): the ConnectionSnapshot of the Core. Waits for
// the Core lock (no busy answer); a poisoned lock answers kPoisonedLockText.
boost::asio::awaitable<Result<OrderedJson>> connection_state(host::Invoke& call);

// set_connection_mode {mode, config?} (async): waits for the Core lock
// without a thread; answers null (mode_switch.h).
boost::asio::awaitable<Result<Json>> set_connection_mode_command(host::Invoke& call);

// select_node {tag, selector?} and get_auto_selection {}, with the managed
// Core and the shared controller client (node_selection.h).
Result<Json> select_node(host::Invoke& call);
Result<OrderedJson> get_auto_selection(host::Invoke& call);

// Every command of the connection area, granted to the main window.
void register_connection_commands(host::CommandTable& table);

}  // namespace qm
