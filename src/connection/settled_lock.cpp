/*
 * Hands out the record's lock once it is poisoned or no operation is under way. Both forms loop
 * alike: take the lock, return it if settled, else register a wake-up while still holding it, let
 * go, wait and look again. OperationEnd is the driver's side, ending the operation that the
 * waiters wait for.
 */
#include "connection/settled_lock.h"

#include <future>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/async_lock.h"

namespace qm {

namespace {

bool settled(const LockedConnectionRecord& locked) { return locked.poisoned() || !locked->operation.under_way(); }

// Registers the wake-up under the lock, then lets go of it: an end that
// comes in between finds the waiter already there.
template <class CompletionToken>
auto async_wait_over(LockedConnectionRecord locked, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void()>(
      [](auto handler, LockedConnectionRecord held) {
        // Tracked work keeps the waiter's executor from running out of work, so an io_context does
        // not return while the coroutine is parked.
        auto target = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
        // Posted, not called in place: operations are ended with the record's lock held, and the
        // resumed waiter asks for that same lock.
        held->operation.when_over([handler = std::move(handler), target = std::move(target)]() mutable {
          auto resume = target;
          boost::asio::post(std::move(resume), [handler = std::move(handler), target = std::move(target)]() mutable {
            std::move(handler)();
          });
        });
        LockedConnectionRecord let_go = std::move(held);
      },
      token, std::move(locked));
}

}  // namespace

LockedConnectionRecord lock_settled(ConnectionRecordLock& record) {
  // Waking up promises nothing: another operation may begin before this thread has the lock, so
  // each turn checks again.
  for (;;) {
    LockedConnectionRecord locked = record.lock();
    if (settled(locked)) return locked;
    // Shared so that the promise outlives set_value even when the woken waiter has already left
    // this turn.
    auto over = std::make_shared<std::promise<void>>();
    std::future<void> ended = over->get_future();
    locked->operation.when_over([over] { over->set_value(); });
    { LockedConnectionRecord let_go = std::move(locked); }
    ended.wait();
  }
}

boost::asio::awaitable<LockedConnectionRecord> async_lock_settled(ConnectionRecordLock& record) {
  for (;;) {
    LockedConnectionRecord locked = co_await host::async_lock(record, boost::asio::use_awaitable);
    if (settled(locked)) co_return locked;
    // Named: see host/command_table.h (the wait holds the guard until it
    // has registered itself).
    boost::asio::awaitable<void> over = async_wait_over(std::move(locked), boost::asio::use_awaitable);
    co_await std::move(over);
  }
}

OperationEnd::~OperationEnd() {
  if (!record_) return;
  LockedConnectionRecord locked = record_->lock();
  locked->operation.end();
}

void OperationEnd::end(ConnectionRecord& record) {
  record.operation.end();
  // Disarms the destructor, which could otherwise end an operation someone else began since.
  record_ = nullptr;
}

}  // namespace qm
