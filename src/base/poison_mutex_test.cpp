#include "base/poison_mutex.h"

#include <stdexcept>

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

TEST(PoisonMutex, ANormalReleaseLeavesItClean) {
  PoisonMutex<int> m(0);
  { auto g = m.lock(); }
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace qm
