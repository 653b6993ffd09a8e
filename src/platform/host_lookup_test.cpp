#include "platform/host_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(HostLookupTest, AnswersOverItsFuture) {
  HostLookupPool pool;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    std::future<bool> local = pool.lookup(host);
    ASSERT_EQ(local.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(local.get()) << host;
  }
  std::future<bool> empty = pool.lookup("");
  ASSERT_EQ(empty.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(empty.get());
  EXPECT_FALSE(host_resolves("name.invalid"));
}

// A resolver that hangs holds the pool's threads and its short queue, and
// nothing more: the next look-up answers false at once.
TEST(HostLookupTest, AHangingResolverNeverPilesUpThreads) {
  std::latch release(1);
  std::atomic<int> entered{0};
  auto hanging = [&](const std::string&) {
    ++entered;
    release.wait();
    return true;
  };
  std::vector<std::future<bool>> held;
  {
    HostLookupPool pool(2, 2, hanging);
    // Lets the threads go however the test ends, before the pool joins them.
    struct Release {
      std::latch& latch;
      ~Release() { latch.count_down(); }
    } release_at_end{release};
    held.push_back(pool.lookup("a"));
    held.push_back(pool.lookup("b"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (entered.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(entered.load(), 2);
    held.push_back(pool.lookup("c"));
    held.push_back(pool.lookup("d"));
    std::future<bool> refused = pool.lookup("e");
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(entered.load(), 2) << "no thread was added for the queued look-ups";
  }
  EXPECT_TRUE(held[0].get());
  EXPECT_TRUE(held[1].get());
  // Queued look-ups were run or answered false when the pool ended.
  for (std::size_t i = 2; i < held.size(); ++i) EXPECT_EQ(held[i].wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace qm::platform
