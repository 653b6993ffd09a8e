#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace qm {
namespace {

TEST(TaskGroup, StopAndJoinEndsEveryTaskThroughItsToken) {
  TaskGroup group;
  std::atomic<int> running{0};
  std::promise<void> both_started;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.start([&](std::stop_token stop) {
      if (++running == 2) both_started.set_value();
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // Waits for nothing but the stop, as a task blocked on its work would.
      wake.wait(lock, stop, [] { return false; });
      --running;
    }));
  }
  both_started.get_future().wait();
  group.stop_and_join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(group.size(), 0u);
  // Stopped for good: later tasks are refused and never run.
  bool ran = false;
  Result<std::stop_source> late = group.start([&](std::stop_token) { ran = true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().key, "stopping");
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, TheStarterStopsOneTaskAndFinishedOnesAreJoinedAtTheNextStart) {
  TaskGroup group;
  std::promise<void> ended;
  Result<std::stop_source> task = group.start([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, stop, [] { return false; });
    ended.set_value();
  });
  ASSERT_TRUE(task);
  task->request_stop();
  ended.get_future().wait();
  // The ended task stays listed until the next start joins it.
  ASSERT_TRUE(group.start([](std::stop_token) {}));
  group.stop_and_join();
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace qm
