// Owned coroutines: stopped from a thread or from a coroutine while they
// wait, ended by an exception, or stopped while nobody runs their context.

#include "base/coroutine_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/change_notice.h"

namespace qm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits on `notice` until cancelled, counting the waits that ended.
asio::awaitable<void> follow(const ChangeNotice& notice, std::atomic<int>& woken) {
  for (;;) {
    std::uint64_t seen = notice.count();
    (void)co_await notice.wait(seen, Clock::now() + 20s);
    ++woken;
  }
}

TEST(CoroutineTask, AStopFromAThreadOrACoroutineEndsATaskInItsWait) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  ChangeNotice notice;
  std::atomic<int> woken{0};
  CoroutineTask from_thread(asio::make_strand(io), follow(notice, woken), "follower");
  // Until the follower is known to be in its waits.
  for (auto until = Clock::now() + 10s; woken.load() == 0 && Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    notice.notify();
  }
  EXPECT_GE(woken.load(), 1);
  EXPECT_FALSE(from_thread.ended());
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(from_thread.stop());
  EXPECT_LT(Clock::now() - start, 5s) << "the wait ended with the stop, not at its deadline";
  EXPECT_TRUE(from_thread.ended());
  EXPECT_TRUE(from_thread.stop()) << "twice is harmless";

  auto strand = asio::make_strand(io);
  std::future<bool> stopped = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        auto inner = std::make_unique<CoroutineTask>(strand, follow(notice, woken), "inner follower");
        co_return co_await inner->stop_async(5s);
      },
      asio::use_future);
  EXPECT_TRUE(stopped.get());
  work.reset();
  runner.join();
}

TEST(CoroutineTask, AThrowingTaskEndsAndAStopThatRunsOutAnswersFalse) {
  asio::io_context io;
  CoroutineTask throwing(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }(), "throwing task");
  io.run();
  EXPECT_TRUE(throwing.ended());
  io.restart();
  // Nobody runs the context: the stop cannot be delivered and runs out.
  ChangeNotice notice;
  std::atomic<int> woken{0};
  CoroutineTask stuck(io.get_executor(), follow(notice, woken), "stuck");
  EXPECT_FALSE(stuck.stop(20ms));
  EXPECT_FALSE(stuck.ended());
  io.run();  // the cancellation is delivered now and the task ends
  EXPECT_TRUE(stuck.ended());
}

}  // namespace
}  // namespace qm
