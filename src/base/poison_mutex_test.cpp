#include "base/poison_mutex.h"

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(PoisonMutex, AnExceptionInsideMarksTheLockPoisoned) {
  PoisonMutex<int> m(1);
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 2;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  auto g = m.lock();  // still usable, and the holder is told
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonMutex, TryLockReportsBusyAndPoisoned) {
  PoisonMutex<int> m(0);
  {
    auto held = m.lock();
    EXPECT_EQ(m.try_lock().first, PoisonMutex<int>::TryState::kBusy);
  }
  EXPECT_EQ(m.try_lock().first, PoisonMutex<int>::TryState::kAcquired);
  try {
    auto g = m.lock();
    throw 1;
  } catch (int) {
  }
  auto [state, guard] = m.try_lock();
  EXPECT_EQ(state, PoisonMutex<int>::TryState::kPoisoned);
  EXPECT_FALSE(guard.has_value());
}

TEST(PoisonMutex, EveryHolderCallsTheLetGoHookWhileStillHoldingTheLock) {
  PoisonMutex<int> m(0);
  std::vector<std::pair<int, bool>> seen;
  m.on_let_go([&](const int& value, bool poisoned) {
    seen.emplace_back(value, poisoned);
    EXPECT_EQ(m.try_lock().first, PoisonMutex<int>::TryState::kBusy) << "still held";
  });
  *m.lock() = 1;
  (void)m.try_lock();
  try {
    auto g = m.lock();
    *g = 2;
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{1, false}, {1, false}, {2, true}}));
}

TEST(PoisonMutex, ANormalReleaseLeavesItClean) {
  PoisonMutex<int> m(0);
  { auto g = m.lock(); }
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

using Mutex = PoisonMutex<std::vector<int>>;

TEST(PoisonMutex, WaitersOfBothKindsGetTheLockInArrivalOrder) {
  Mutex m;
  std::optional<Mutex::Guard> held(m.lock());
  // Handed over by the releasing holder, the guards of the callbacks are
  // kept to be released later, as a coroutine would hold its lock.
  std::vector<Mutex::Guard> kept;
  std::mutex kept_mutex;
  auto keep = [&](int mark) {
    return [&, mark](Mutex::Guard guard) {
      guard->push_back(mark);
      std::lock_guard lock(kept_mutex);
      kept.push_back(std::move(guard));
    };
  };
  m.lock_async(keep(1));
  std::thread second([&] { m.lock()->push_back(2); });
  while (m.waiting() < 2) std::this_thread::yield();
  m.lock_async(keep(3));
  EXPECT_EQ(m.waiting(), 3u);
  EXPECT_EQ(m.try_lock().first, Mutex::TryState::kBusy) << "nobody overtakes the line";

  held.reset();  // to the first callback, which keeps it
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(m.waiting(), 2u);
  // Released on this thread although taken elsewhere; the thread is next,
  // and its release runs the last callback there.
  std::vector<Mutex::Guard> first;
  {
    std::lock_guard lock(kept_mutex);
    first = std::move(kept);
    kept.clear();
  }
  first.clear();
  second.join();
  ASSERT_EQ(kept.size(), 1u) << "the thread's release handed on to the last callback";
  kept.clear();
  auto [state, guard] = m.try_lock();
  ASSERT_EQ(state, Mutex::TryState::kAcquired);
  EXPECT_EQ(**guard, (std::vector<int>{1, 2, 3}));
}

TEST(PoisonMutex, AFreeLockIsGrantedAtOnceAndAThrowingCallbackPassesItOn) {
  Mutex m;
  bool granted = false;
  m.lock_async([&](Mutex::Guard) { granted = true; });
  EXPECT_TRUE(granted) << "free: granted inside the call";
  EXPECT_EQ(m.try_lock().first, Mutex::TryState::kAcquired) << "the dropped guard released it";

  std::optional<Mutex::Guard> held(m.lock());
  m.lock_async([](Mutex::Guard) { throw std::runtime_error("callback failed"); });
  held.reset();
  // It failed holding the lock, like any holder: poisoned, and free again.
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(m.try_lock().first, Mutex::TryState::kPoisoned) << "not busy";
}

}  // namespace
}  // namespace qm
