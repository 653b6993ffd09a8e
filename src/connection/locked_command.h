#pragma once

// The one way every command of this folder that needs the whole connection record
// waits for it.
//
// Waiting for the record costs no thread: a connect, restart or switch under
// way (record_operation.h) lasts up to 35 s (port wait and egress check),
// and commands that must not overlap it wait for its end, which must not
// use up the blocking pool and so queue the disconnect that cancels it.
// Commands queue in the lock's line (host/async_lock.h), then for the
// operation's end (settled_lock.h), and take a pool thread only once they
// hold the lock. Commands elsewhere use connection_hold.h instead.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "connection/settled_lock.h"
#include "host/args.h"
#include "host/async_lock.h"
#include "host/invoke.h"
#include "host/runtime.h"

namespace qm {

// Waits for the record's lock of `call`'s managed state without a thread,
// once no operation is under way, then runs `body` with it on the blocking
// pool; the lock is released there when
// the body returns. The body checks the guard for poison itself. Answers
// what the body answers (a Json, or an OrderedJson where the member order
// is part of the answer).
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&, LockedConnectionRecord>> with_record_lock(host::Invoke& call, Body body) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  LockedConnectionRecord locked = co_await async_lock_settled(*record);
  co_return co_await call.runtime->run_blocking([&body, &locked] { return body(std::move(locked)); });
}

}  // namespace qm
