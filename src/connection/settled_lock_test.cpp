// Whoever must not overlap a connect, restart or switch gets the record's
// lock once that operation ended, on a thread or in a coroutine; the lock
// itself stays free for short holders meanwhile, and a poisoned record is
// handed out at once.

#include "connection/settled_lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

enum class Waiter { kThread, kCoroutine };

boost::asio::awaitable<ConnectionState> state_once_settled(ConnectionRecordLock& record) {
  LockedConnectionRecord locked = co_await async_lock_settled(record);
  co_return locked->state;
}

// Waits for the settled lock the given way and notes the state it found.
std::future<ConnectionState> settle(ConnectionRecordLock& record, Waiter how, boost::asio::io_context& io) {
  if (how == Waiter::kThread) {
    return std::async(std::launch::async, [&record] { return lock_settled(record)->state; });
  }
  return boost::asio::co_spawn(io, state_once_settled(record), boost::asio::use_future);
}

TEST(SettledLock, WaitersGetTheRecordWhenTheOperationEndsAndShortHoldersMeanwhile) {
  for (Waiter how : {Waiter::kThread, Waiter::kCoroutine}) {
    SCOPED_TRACE(how == Waiter::kThread ? "thread" : "coroutine");
    ConnectionRecordLock record;
    record.lock()->operation.begin();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    std::future<ConnectionState> waiting = settle(record, how, io);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "handed out while the operation runs";
    {
      // The operation's own short changes still get the lock.
      auto [state, locked] = record.try_lock();
      ASSERT_EQ(state, ConnectionRecordLock::TryState::kAcquired) << "the waiter holds the lock";
      (*locked)->state = ConnectionState::kConnected;
      (*locked)->operation.end();
    }
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ConnectionState::kConnected) << "the waiter sees what the operation left";

    work.reset();
    runner.join();
  }
}

TEST(SettledLock, APoisonedRecordIsHandedOutAtOnce) {
  ConnectionRecordLock record;
  record.lock()->operation.begin();
  std::thread([&record] {
    try {
      LockedConnectionRecord locked = record.lock();
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  std::future<bool> poisoned = std::async(std::launch::async, [&record] { return lock_settled(record).poisoned(); });
  ASSERT_EQ(poisoned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(poisoned.get());
}

// A driver left by an exception still ends its operation.
TEST(SettledLock, AnOperationLeftByAnExceptionEnds) {
  ConnectionRecordLock record;
  try {
    record.lock()->operation.begin();
    OperationEnd operation(record);
    throw std::runtime_error("the driver failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(record.lock()->operation.under_way());
}

}  // namespace
}  // namespace qm
