/*
 * Checks run_branches with real thread pools: each branch runs once, the caller does the work of a
 * busy pool, the limit and the caller's stop both reach the branches, and a throw counts as
 * unfinished. Branches share their state through shared pointers, since one may outlive the call.
 * The 60s limits are generous bounds that a passing run does not wait out.
 */
#include "host/fan_out.h"

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace qm::host {
namespace {

using namespace std::chrono_literals;

TEST(RunBranches, EveryBranchRunsOnceWithTheCallerHelping) {
  boost::asio::thread_pool pool(2);
  auto counts = std::make_shared<std::array<std::atomic<int>, 8>>();
  std::vector<Branch> branches;
  for (std::size_t i = 0; i < counts->size(); ++i) {
    branches.push_back([counts, i](std::stop_token) { ++(*counts)[i]; });
  }
  std::vector<bool> ended = run_branches(pool, std::move(branches), 60s);
  EXPECT_EQ(ended, std::vector<bool>(8, true));
  for (const auto& n : *counts) EXPECT_EQ(n.load(), 1);
  // Joining lets posted copies that lost the race run too, so the second count would catch a
  // branch run twice.
  pool.join();
  for (const auto& n : *counts) EXPECT_EQ(n.load(), 1) << "a posted copy ran a branch again";
}

TEST(RunBranches, AFullPoolOnlyMakesTheCallSlower) {
  // The pool's one thread is held; the caller runs every branch itself,
  // as a call that is itself on the pool would.
  boost::asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(pool, [released] { released.wait(); });
  auto ran_on = std::make_shared<std::vector<std::thread::id>>(2);
  std::vector<Branch> branches = {
      [ran_on](std::stop_token) { (*ran_on)[0] = std::this_thread::get_id(); },
      [ran_on](std::stop_token) { (*ran_on)[1] = std::this_thread::get_id(); },
  };
  std::vector<bool> ended = run_branches(pool, std::move(branches), 60s);
  EXPECT_EQ(ended, std::vector<bool>(2, true));
  // Both ids must be the caller's, as the only pool thread is still blocked on the promise.
  EXPECT_EQ((*ran_on)[0], std::this_thread::get_id());
  EXPECT_EQ((*ran_on)[1], std::this_thread::get_id());
  // The release must come before join, which waits for the blocked job.
  release.set_value();
  pool.join();
}

TEST(RunBranches, TheWaitEndsAtTheLimitAndStopsTheStraggler) {
  boost::asio::thread_pool pool(2);
  auto started = std::make_shared<std::promise<void>>();
  std::shared_future<void> straggler_started = started->get_future().share();
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> straggler_stopped = stopped->get_future();
  std::vector<Branch> branches = {
      // Taken by the pool; ends only when stopped, as a stuck read would.
      [started, stopped](std::stop_token stop) {
        started->set_value();
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        stopped->set_value();
      },
      // The caller's own (it helps from the back): it lets the pool take
      // the first one before the caller could.
      [straggler_started](std::stop_token) { straggler_started.wait_for(60s); },
  };
  // The caller's branch returns once the straggler has started, then the wait runs out at 200ms.
  // That gives false for the first branch and true for the second, and requests the stop that ends
  // the first one's loop.
  std::vector<bool> ended = run_branches(pool, std::move(branches), 200ms);
  EXPECT_EQ(ended, (std::vector<bool>{false, true}));
  EXPECT_EQ(straggler_stopped.wait_for(60s), std::future_status::ready);
  pool.join();
}

TEST(RunBranches, TheCallersStopReachesTheBranches) {
  boost::asio::thread_pool pool(1);
  std::stop_source caller;
  // Stopping before the call means the forwarding callback fires as it is constructed, so the
  // branch sees the request from the start and returns normally, which counts as finished.
  caller.request_stop();
  std::vector<Branch> branches = {[](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
  }};
  EXPECT_EQ(run_branches(pool, std::move(branches), 60s, caller.get_token()), std::vector<bool>{true});
  pool.join();
}

TEST(RunBranches, ABranchThatThrowsCountsAsNotEnded) {
  boost::asio::thread_pool pool(1);
  std::vector<Branch> branches = {[](std::stop_token) { throw std::runtime_error("boom"); }, [](std::stop_token) {}};
  // The throw is caught inside the branch's run and still counts as ended, so the call returns
  // without waiting for the limit.
  EXPECT_EQ(run_branches(pool, std::move(branches), 60s), (std::vector<bool>{false, true}));
  pool.join();
}

}  // namespace
}  // namespace qm::host
