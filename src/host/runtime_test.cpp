/*
 * Checks on which threads the runtime runs work and what those threads are called. Coroutines
 * started on the io context hand bodies to a pool and record where each body ran and where the
 * coroutine resumed, while the test thread waits on a future. The last test reads thread names
 * from /proc, so it needs Linux.
 */
#include "host/runtime.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace qm::host {
namespace {

struct Where {
  bool blocking = false;
  bool network = false;
  bool io = false;
};

// Reports which executors own the calling thread. Asking for the network pool also creates it if
// this is its first use.
Where where(Runtime& runtime) {
  return {runtime.blocking().get_executor().running_in_this_thread(),
          runtime.network().get_executor().running_in_this_thread(),
          runtime.io().get_executor().running_in_this_thread()};
}

TEST(Runtime, PoolBodiesRunOnTheirPoolAndTheCoroutineComesBackToIo) {
  Runtime runtime(1, 1, 1);
  std::future<std::vector<Where>> seen = boost::asio::co_spawn(
      runtime.io(),
      [&runtime]() -> boost::asio::awaitable<std::vector<Where>> {
        std::vector<Where> out;
        out.push_back(co_await runtime.run_blocking([&runtime] { return where(runtime); }));
        // Runs after the await, so it records where the coroutine resumed, not where the body ran.
        out.push_back(where(runtime));
        out.push_back(co_await runtime.run_network([&runtime] { return where(runtime); }));
        out.push_back(where(runtime));
        co_return out;
      },
      boost::asio::use_future);
  // Blocks the test thread, which belongs to none of the pools, until the coroutine has returned.
  std::vector<Where> at = seen.get();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_TRUE(at[0].blocking && !at[0].network && !at[0].io);
  EXPECT_TRUE(!at[1].blocking && !at[1].network && at[1].io);
  EXPECT_TRUE(!at[2].blocking && at[2].network && !at[2].io);
  EXPECT_TRUE(!at[3].blocking && !at[3].network && at[3].io);
}

TEST(Runtime, AnAreasOwnPoolRunsTheBodyOffTheIoThread) {
  // Areas with a pool of their own (probing) hop there the same way.
  Runtime runtime(1, 1, 1);
  boost::asio::thread_pool own(1);
  struct Seen {
    bool body_on_own = false;
    // Starts as true so that the check for false passes only if the body's result was really
    // stored.
    bool body_on_io = true;
    bool back_on_io = false;
  };
  std::future<Seen> seen = boost::asio::co_spawn(
      runtime.io(),
      [&runtime, &own]() -> boost::asio::awaitable<Seen> {
        Seen out;
        std::pair<bool, bool> body = co_await run_on_pool(own, [&runtime, &own] {
          return std::pair{own.get_executor().running_in_this_thread(),
                           runtime.io().get_executor().running_in_this_thread()};
        });
        out.body_on_own = body.first;
        out.body_on_io = body.second;
        out.back_on_io = runtime.io().get_executor().running_in_this_thread();
        co_return out;
      },
      boost::asio::use_future);
  Seen at = seen.get();
  EXPECT_TRUE(at.body_on_own);
  EXPECT_FALSE(at.body_on_io);
  EXPECT_TRUE(at.back_on_io);
  own.join();
}

// The names of this process's threads, each with its count.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  // Linux keeps one directory here per live thread, with the thread's name in its comm file.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

TEST(Runtime, EveryPoolsThreadsCarryThePoolsName) {
  // The sizes differ from the defaults for network and speed, so the counts show that the given
  // sizes are used.
  Runtime runtime(1, 3, PoolSizes{.network = 2, .speed = 1, .fetch = 2});
  // The pools that start on first use, started; the io thread has run.
  (void)runtime.network();
  (void)runtime.speed();
  (void)runtime.fetch();
  // The io thread names itself before it enters run(), so a finished coroutine proves that its
  // name is set.
  boost::asio::co_spawn(runtime.io(), []() -> boost::asio::awaitable<void> { co_return; }, boost::asio::use_future).get();
  std::map<std::string, int> names = thread_names();
  const std::pair<std::string, int> expected[] = {
      {"qm-io", 1}, {"qm-blocking", 3}, {"qm-network", 2}, {"qm-speed", 1}, {"qm-fetch", 2},
  };
  for (const auto& [name, count] : expected) EXPECT_EQ(names[name], count) << name;
  // "qm-pool" is what a lazy pool is called when it gets no name of its own.
  EXPECT_EQ(names.count("qm-pool"), 0u) << "a pool not yet used has no threads";
  // Joins every pool and io thread before the names are read again; the destructor's second call
  // then returns at once.
  runtime.shutdown();
  names = thread_names();
  // Uses count rather than the index operator, which would insert the missing name.
  for (const auto& [name, count] : expected) EXPECT_EQ(names.count(name), 0u) << name << " outlived the runtime";
}

}  // namespace
}  // namespace qm::host
