/*
 * Answers the main window's questions and orders about the connection, and puts the area's
 * commands into the command table. A state question reads only the published view, while a connect
 * hands the managed record to `connect_async`. A disconnect first raises the shared interrupt and
 * then queues for the record's lock, so a running connect can give up and free it.
 */
#include "connection/connection_commands.h"

#include <memory>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "base/message_keys.h"
#include "connection/connection.h"
#include "connection/connection_state.h"
#include "connection/locked_command.h"
#include "connection/network_settings_commands.h"
#include "connection/profile_commands.h"
#include "host/app.h"
#include "host/args.h"
#include "host/async_lock.h"

namespace qm {

boost::asio::awaitable<Result<OrderedJson>> connection_state(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> published, host::state<PublishedConnection>(call, "published"));
  std::shared_ptr<const ConnectionView> view = published->read();
  // A holder that threw while it had the record may have left it half changed, so the caller gets
  // an error instead of a doubtful snapshot.
  if (view->poisoned) co_return fail(kPoisonedLockText);
  co_return serialize_connection_snapshot(snapshot_of(*view, MonotonicClock::now()));
}

boost::asio::awaitable<Result<OrderedJson>> connect_command(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string text, host::arg<std::string>(call, "mode"));
  std::optional<ConnectionMode> parsed = parse_connection_mode(text);
  // The match is exact: "manual" passes, "System" or " manual" ends here, before the record is
  // looked up.
  if (!parsed) co_return fail(keys::kConnectionModeInvalid);
  ConnectionMode mode = *parsed;
  CO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> profile, host::optional_arg<std::uint64_t>(call, "profile"));
  host::EventHub* events = call.app ? &call.app->events() : nullptr;
  // This shared pointer stays in the coroutine's frame, keeping the record alive while
  // `connect_async` works on the reference.
  CO_ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  Result<OrderedJson> answer = co_await connect_async(events, *record, *call.runtime, mode, profile);
  co_return answer;
}

namespace {

// Takes the error by value: the body runs only when awaited, after the caller's locals are gone.
boost::asio::awaitable<Result<OrderedJson>> refused(Error error) { co_return fail(std::move(error)); }

}  // namespace

// Not a coroutine on purpose: the command table calls it inside dispatch, so
// the interrupt is raised before the call waits anywhere. `keepSession`:
// the disconnect of a switch to or from manual mode, whose connect goes on
// with this session.
boost::asio::awaitable<Result<OrderedJson>> disconnect_command(host::Invoke& call) {
  Result<std::optional<bool>> keep = host::optional_arg<bool>(call, "keepSession");
  // Refused before the interrupt is raised, so `keepSession: "yes"` leaves a running connection
  // alone.
  if (!keep) return refused(std::move(keep.error()));
  const SessionEnd end = keep->value_or(false) ? SessionEnd::kCarry : SessionEnd::kEnd;
  if (call.state) {
    if (std::shared_ptr<ConnectInterrupt> interrupt = call.state->get<ConnectInterrupt>()) interrupt->raise();
  }
  host::EventHub* events = call.app ? &call.app->events() : nullptr;
  // The lambda may run after this function has returned, so it captures copies, not references to
  // locals.
  return with_record_lock(call, [events, end](LockedConnectionRecord locked) {
    return disconnect_locked(events, std::move(locked), end);
  });
}

void register_connection_commands(host::CommandTable& table) {
  table.add_async("connection_state", host::kMainOnly, connection_state);
  table.add_async("connect", host::kMainOnly, connect_command);
  table.add_async("disconnect", host::kMainOnly, disconnect_command);
  table.add_async("set_connection_mode", host::kMainOnly, set_connection_mode_command);
  // These two handlers return a plain `Result`, not an awaitable, so they can't go through
  // `add_async`.
  table.add_network("select_node", host::kMainOnly, select_node);
  table.add_network("get_auto_selection", host::kMainOnly, get_auto_selection);
  table.add_blocking("save_profile", host::kMainOnly, save_profile);
  table.add_blocking("mirror_profile", host::kMainOnly, mirror_profile);
  table.add_async("clear_profile", host::kMainOnly, clear_profile);
  table.add_blocking("save_network_settings", host::kMainOnly, save_network_settings);
  table.add_async("load_network_settings", host::kMainOnly, load_network_settings);
}

}  // namespace qm
