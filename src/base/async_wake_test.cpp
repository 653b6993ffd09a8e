// The coroutine wake-ups: AsyncWake given from another thread, before the
// wait or never; ChangeNotice counting changes that a waiter must not miss.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_wake.h"
#include "base/change_notice.h"

namespace qm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a coroutine waited, and what the wait answered.
template <class T>
struct Timed {
  T answer;
  Clock::duration took;
};

// The clock starts when the coroutine first runs, inside io.run(), while the deadlines below are
// computed earlier, where wait_for() or wait() is called. A wait that runs out can therefore
// measure slightly less than its limit, which is why 50 ms waits are checked against 40 ms.
template <class T>
asio::awaitable<Timed<T>> timed(asio::awaitable<T> wait) {
  Clock::time_point start = Clock::now();
  T answer = co_await std::move(wait);
  co_return Timed<T>{answer, Clock::now() - start};
}

TEST(AsyncWake, ASetFromAnotherThreadEndsTheWaitASetBeforeItAnswersAtOnceNoneRunsToTheDeadline) {
  asio::io_context io;
  AsyncWake late(io.get_executor());
  AsyncWake early(io.get_executor());
  AsyncWake never(io.get_executor());
  early.set();
  // Returns at the raised flag without posting a second cancel. The first cancel runs before any
  // wait has begun and finds nothing to end, so the flag alone must make the later wait answer.
  early.set();
  auto from_thread = asio::co_spawn(io, timed(late.wait_for(20s)), asio::use_future);
  auto before = asio::co_spawn(io, timed(early.wait_for(20s)), asio::use_future);
  auto unset = asio::co_spawn(io, timed(never.wait_for(50ms)), asio::use_future);
  // Captures a copy, which shares its state with the handle being awaited. The sleep gives the
  // wait time to begin, so the posted cancel has a running timer to end.
  std::thread setter([late] {
    std::this_thread::sleep_for(30ms);
    late.set();
  });
  // Returns once all three coroutines have finished, so the get() calls below do not block. A lost
  // wake would end at 20 s and fail the 10 s check instead of hanging.
  io.run();
  setter.join();
  Timed<bool> woken = from_thread.get();
  EXPECT_TRUE(woken.answer);
  EXPECT_LT(woken.took, 10s);
  Timed<bool> at_once = before.get();
  EXPECT_TRUE(at_once.answer);
  EXPECT_LT(at_once.took, 10ms);
  Timed<bool> timed_out = unset.get();
  EXPECT_FALSE(timed_out.answer);
  EXPECT_GE(timed_out.took, 40ms) << "ran to its deadline";
  EXPECT_TRUE(late.is_set());
  EXPECT_FALSE(never.is_set());
}

TEST(ChangeNotice, AChangeAfterTheLookIsNotLostAndEveryWaiterWakes) {
  asio::io_context io;
  ChangeNotice notice;
  std::uint64_t seen = notice.count();
  // Changed between the look and the wait: the wait answers at once.
  notice.notify();
  auto missed = asio::co_spawn(io, timed(notice.wait(seen, Clock::now() + 20s)), asio::use_future);
  // The count after the first notify(): 0 becomes 1. Waiting with 1 finds nothing new, so these
  // two really join the waiter list, while the wait given 0 answers 1 straight away.
  std::uint64_t now = seen + 1;
  auto first = asio::co_spawn(io, timed(notice.wait(now, Clock::now() + 20s)), asio::use_future);
  auto second = asio::co_spawn(io, timed(notice.wait(now, Clock::now() + 20s)), asio::use_future);
  ChangeNotice unchanged;
  auto quiet = asio::co_spawn(io, timed(unchanged.wait(unchanged.count(), Clock::now() + 50ms)), asio::use_future);
  std::thread changer([&notice] {
    std::this_thread::sleep_for(30ms);
    notice.notify();
  });
  io.run();
  changer.join();
  Timed<std::uint64_t> at_once = missed.get();
  EXPECT_EQ(at_once.answer, seen + 1);
  EXPECT_LT(at_once.took, 10ms);
  // The second notify() takes the count from 1 to 2 and must wake both waiters, since it empties
  // the whole list.
  for (auto* waiter : {&first, &second}) {
    Timed<std::uint64_t> woken = waiter->get();
    EXPECT_EQ(woken.answer, seen + 2);
    EXPECT_LT(woken.took, 10s);
  }
  Timed<std::uint64_t> deadline = quiet.get();
  EXPECT_EQ(deadline.answer, unchanged.count());
  EXPECT_GE(deadline.took, 40ms) << "ran to its deadline";
}

}  // namespace
}  // namespace qm
