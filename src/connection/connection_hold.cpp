/*
 * Wraps a held lock on the connection record, so callers can read the record's fields, append to
 * its log and stop the connection without seeing the guard type. A hold comes either directly from
 * hold_connection or, inside a coroutine, through with_connection_hold, which runs a callback
 * against it on a blocking thread. The lock lasts as long as the hold that owns it.
 */
#include "connection/connection_hold.h"

#include <boost/asio/use_awaitable.hpp>

#include "connection/connection.h"
#include "connection/connection_record.h"
#include "connection/settled_lock.h"
#include "host/args.h"
#include "host/async_lock.h"
#include "host/invoke.h"
#include "host/runtime.h"

namespace qm {

struct ConnectionHold::Held {
  LockedConnectionRecord guard;
};

ConnectionHold::ConnectionHold(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defaulted here because destroying the unique_ptr needs the complete Held type, which is defined
// only in this source file.
ConnectionHold::~ConnectionHold() = default;
ConnectionHold::ConnectionHold(ConnectionHold&&) noexcept = default;

// Like the other accessors, this dereferences held_ unchecked, so a moved-from hold must not be
// used.
bool ConnectionHold::poisoned() const { return held_->guard.poisoned(); }
ConnectionState ConnectionHold::phase() const { return held_->guard->state; }
const std::optional<ControllerAccess>& ConnectionHold::controller() const { return held_->guard->controller; }
const std::optional<std::filesystem::path>& ConnectionHold::profile_path() const {
  return held_->guard->profile_path;
}
const std::optional<std::filesystem::path>& ConnectionHold::own_core_record_path() const {
  return held_->guard->own_core_record_path;
}
const NetworkSettings& ConnectionHold::network() const { return held_->guard->network; }
const ConnectionDeps& ConnectionHold::deps() const { return held_->guard->deps; }

void ConnectionHold::log(std::string_view line) { append_log(*held_->guard, line); }

Status ConnectionHold::stop(bool release_guard) { return stop_connection(*held_->guard, release_guard); }

ConnectionHold hold_connection(ConnectionRecordLock& record) {
  return ConnectionHold(std::make_unique<ConnectionHold::Held>(ConnectionHold::Held{lock_settled(record)}));
}

boost::asio::awaitable<Result<Json>> with_connection_hold(host::Invoke& call,
                                                         std::function<Result<Json>(ConnectionHold&)> body) {
  // Declared before the lock so that it is destroyed after it, keeping the record alive
  // throughout; a failed lookup returns before any locking.
  CO_ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  LockedConnectionRecord locked = co_await async_lock_settled(*record);
  auto held = std::make_unique<ConnectionHold::Held>(ConnectionHold::Held{std::move(locked)});
  ConnectionHold hold(std::move(held));
  // Capturing by reference works because body and hold live in the coroutine frame, which stays
  // suspended until the lambda finishes.
  co_return co_await call.runtime->run_blocking([&body, &hold] {
    // The hold ends on the pool thread, as the body returns.
    ConnectionHold taken = std::move(hold);
    return body(taken);
  });
}

}  // namespace qm
