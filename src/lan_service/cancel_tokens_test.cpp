/*
 * Tests cancellation across threads: the test thread cancels while coroutines wait on a single
 * io_context thread. The wait tests spawn onto that loop and watch futures with a 10 s limit, so a
 * lost wake-up fails the test instead of hanging it. The remaining tests need no loop, because a
 * stop request and the table's lookups finish within the call.
 */
#include "lan_service/cancel_tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace qm::lan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One io thread, as the service's strands see it; joined at the end.
class OneThread {
 public:
  OneThread() : thread_([this] { io.run(); }) {}
  ~OneThread() {
    // Dropping the work guard lets run() end once it is idle; stop() ends it even while a
    // coroutine still waits, as after a failed assertion, so join() cannot block on it.
    work_.reset();
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  // Members are built in declaration order: the guard must exist before thread_ starts, or run()
  // could find no work and return before the first co_spawn.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread thread_;
};

TEST(CancelToken, AWaitEndsWhenAnotherThreadCancelsAndAtOnceWhenAlreadyCancelled) {
  OneThread loop;
  CancelToken token;
  std::atomic<bool> waiting{false};
  std::future<void> waited = asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<void> {
        waiting = true;
        co_await token.wait();
      },
      asio::use_future);
  while (!waiting) std::this_thread::sleep_for(1ms);
  // The flag is set just before wait() is entered, so this pause gives the coroutine time to
  // suspend on its timer.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "the wait ended before any cancel";
  CancelToken copy = token;
  copy.cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the cancel never reached the wait";
  EXPECT_TRUE(token.cancelled());

  // The second wait starts on a cancelled token and must finish without any further cancel.
  std::future<void> late = asio::co_spawn(loop.io, token.wait(), asio::use_future);
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
}

TEST(CancelToken, ACallerCancelledFirstLeavesNothingThatALaterCancelReaches) {
  using namespace asio::experimental::awaitable_operators;
  OneThread loop;
  CancelToken token;
  std::future<std::variant<std::monostate, std::monostate>> raced = asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
        asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
        // The || operator cancels the losing side and resumes only when both have finished, so
        // wait() must return on cancellation or `raced` would never be ready.
        co_return co_await (token.wait() || soon.async_wait(asio::use_awaitable));
      },
      asio::use_future);
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(raced.get().index(), 1u) << "the timer ended the race, not the token";
  // The wait's frame is gone: a cancel now must not touch it (the sanitizer
  // build catches a callback left behind).
  token.cancel();
  std::future<void> after = asio::co_spawn(loop.io, token.wait(), asio::use_future);
  EXPECT_EQ(after.wait_for(10s), std::future_status::ready);
}

TEST(CancelToken, ItsStopTokenIsTheSameStop) {
  CancelToken token;
  std::stop_token stop = token.token();
  bool called = false;
  // request_stop() runs registered callbacks on the calling thread before it returns, so a plain
  // bool is enough here.
  std::stop_callback note(stop, [&] { called = true; });
  EXPECT_FALSE(stop.stop_requested());
  token.cancel();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE(called);
}

TEST(CancelTable, CancelReachesTheStoredTokenOnly) {
  CancelTable table;
  // The returned copy shares its stop state with the stored token, which is how a cancel through
  // the table shows in `made`.
  CancelToken made = table.get_or_create("a");
  EXPECT_FALSE(table.cancel("b"));
  EXPECT_FALSE(made.cancelled());
  EXPECT_TRUE(table.cancel("a"));
  EXPECT_TRUE(made.cancelled());
  CancelToken fresh;
  table.put("a", fresh);
  EXPECT_FALSE(table.get_or_create("a").cancelled()) << "put replaces the cancelled token";
  table.remove("a");
  EXPECT_FALSE(table.find("a"));
}

}  // namespace
}  // namespace qm::lan
