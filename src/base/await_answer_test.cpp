/*
 * Checks that an answer resumes its waiter on the io thread whichever thread gives it, that
 * dropping a giver also ends the wait, and that open waits do not occupy the thread. wait_on()
 * runs the awaiting coroutine on the loop and reports the value and the resuming thread through a
 * future. The tests bring the giver out to their own thread through a promise or a locked vector,
 * then answer or drop it while the loop still runs.
 */
#include "base/await_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace qm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One io thread, as the client's runtime has.
struct IoThread {
  // The guard is declared before the thread, so it exists when run() starts; without it run()
  // could find no work and return before a test spawns anything.
  IoThread() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~IoThread() {
    // Must come before the join: run() does not return while the guard is held.
    work.reset();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

struct Seen {
  std::string value;
  bool on_io_thread = false;
};

// Waits on `loop` for the answer of whoever `start` hands the giver to.
template <class Start>
std::future<Seen> wait_on(IoThread& loop, Start start) {
  return asio::co_spawn(
      loop.io,
      [&loop, start]() -> asio::awaitable<Seen> {
        std::string unanswered = "unanswered";
        std::string value = co_await await_answer<std::string>(start, unanswered);
        // Read after the co_await, so it tells which thread resumed the coroutine, not which one
        // started it.
        co_return Seen{value, loop.thread.get_id() == std::this_thread::get_id()};
      },
      asio::use_future);
}

TEST(AwaitAnswer, TheFirstAnswerFromAnyThreadResumesTheWaiterOnItsOwnThread) {
  IoThread loop;
  std::promise<Answerer<std::string>> handed;
  std::future<Seen> seen = wait_on(loop, [&handed](Answerer<std::string> giver) { handed.set_value(giver); });
  // Blocks until the coroutine has handed the giver over on the io thread. Declared after the
  // loop, this copy is also destroyed before it.
  Answerer<std::string> giver = handed.get_future().get();
  std::thread([giver] {
    giver("first");
    giver("second");
  }).join();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  Seen answer = seen.get();
  EXPECT_EQ(answer.value, "first");
  EXPECT_TRUE(answer.on_io_thread);
}

TEST(AwaitAnswer, AGiverDroppedUnansweredEndsTheWaitWithTheNamedValue) {
  IoThread loop;
  // Never kept, and kept then let go on another thread.
  std::future<Seen> never_kept = wait_on(loop, [](Answerer<std::string>) {});
  std::promise<Answerer<std::string>> handed;
  std::future<Seen> let_go = wait_on(loop, [&handed](Answerer<std::string> giver) { handed.set_value(giver); });
  // get() moves the giver out of the promise, so resetting the optional drops the test's only
  // copy. Should the lambda's parameter still be alive on the io thread, its end delivers the
  // value instead.
  std::optional<Answerer<std::string>> kept(handed.get_future().get());
  std::thread([&kept] { kept.reset(); }).join();
  for (std::future<Seen>* seen : {&never_kept, &let_go}) {
    ASSERT_EQ(seen->wait_for(10s), std::future_status::ready);
    Seen answer = seen->get();
    EXPECT_EQ(answer.value, "unanswered");
    EXPECT_TRUE(answer.on_io_thread);
  }
}

// Waits that are still open hold no thread: the one io thread goes on
// running other work while they wait.
TEST(AwaitAnswer, OpenWaitsLeaveTheirThreadFree) {
  IoThread loop;
  std::mutex mutex;
  std::vector<Answerer<std::string>> open;
  std::vector<std::future<Seen>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(wait_on(loop, [&](Answerer<std::string> giver) {
      std::lock_guard lock(mutex);
      open.push_back(giver);
    }));
  }
  // Queued behind the three coroutines on the one thread, so its completion shows that each has
  // handed over its giver and suspended. The size check below relies on that.
  std::future<void> other = asio::post(loop.io, asio::use_future);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  for (auto& wait : waits) EXPECT_EQ(wait.wait_for(0ms), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(open.size(), 3u);
    for (const auto& giver : open) giver("done");
  }
  // The vector still holds every giver here, so the values come from the calls and not from a
  // drop.
  for (auto& wait : waits) EXPECT_EQ(wait.get().value, "done");
}

}  // namespace
}  // namespace qm
