/*
 * Drives a traffic follower against a connection record that the tests edit by hand, with logging
 * coroutines in place of real streams. The starter passed to the follower builds those coroutines,
 * and the order of their start and stop events shows when a task was replaced. The first test runs
 * rounds one at a time, so each change to the record is followed by a round that sees it. The
 * second lets the follower's own loop run on the I/O thread and stops it from the test thread.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/connection_fixture.h"
#include "testing/idle_hosted_core.h"
#include "testing/io_thread.h"
#include "traffic/traffic_stream.h"

namespace qm::traffic {
namespace {

using namespace std::chrono_literals;

// Stream tasks that only say when they start and end, and what session the
// traffic state was in when they started.
struct TaskLog {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

// Logs from its constructor and destructor, so the stop event is recorded however the coroutine
// ends, also when a cancelled wait throws out of it.
class LoggedTask final {
 public:
  LoggedTask(TaskLog& log, std::string name) : log_(log), name_(std::move(name)) { log_.add("start " + name_); }
  ~LoggedTask() { log_.add("stop " + name_); }

 private:
  // A reference: the tests declare the log before the I/O thread and the follower, so it is
  // destroyed after both.
  TaskLog& log_;
  std::string name_;
};

// A stream task that streams nothing: it waits until it is stopped.
boost::asio::awaitable<void> logged_task(TaskLog& log, std::string name) {
  LoggedTask task(log, std::move(name));
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(boost::asio::use_awaitable);
}

TEST(TrafficFollower, KeepsOneTaskOnTheConnectedCoreAndSwitchesSessionsBetween) {
  auto record = make_connection_record();
  auto state = std::make_shared<TraySpeedState>();
  TaskLog log;
  test::IoThread io;
  TrafficFollower follower(test::published_of(*record), state, [&](const ControllerAccess& access) {
    // Read when the task is created, so the number in a start event proves that the round counted
    // the new session before it called the starter. This takes the traffic lock, which the round
    // must have released by then.
    std::uint64_t session = state->data.lock()->session;
    return logged_task(log, access.secret + "@" + std::to_string(session));
  });
  auto run_round = [&] { return io.run(follower.run_round()); };
  auto connect = [&](std::string secret) {
    LockedConnectionRecord c = record->lock();
    c->state = ConnectionState::kConnected;
    c->controller = ControllerAccess{4000, std::move(secret)};
    c->process.emplace(std::unique_ptr<HostedCore>(new test::IdleHostedCore));
  };
  ASSERT_TRUE(run_round());
  EXPECT_TRUE(log.events.empty()) << "no task while not connected";
  EXPECT_EQ(state->data.lock()->session, 0u);

  connect("a");
  ASSERT_TRUE(run_round());
  // The access is unchanged, so this round must add neither an event nor a session.
  ASSERT_TRUE(run_round());
  // Losing the connection is a change too: the access becomes none, task a stops and session 2
  // begins without a task. That is why b starts at session 3.
  record->lock()->state = ConnectionState::kReconnecting;
  ASSERT_TRUE(run_round());
  {
    test::HeldLock held(*record);  // a connect in progress: the round reads the view and changes nothing
    ASSERT_TRUE(run_round());
  }
  connect("b");
  ASSERT_TRUE(run_round());
  connect("c");
  ASSERT_TRUE(run_round());
  EXPECT_EQ(log.events, (std::vector<std::string>{"start a@1", "stop a@1", "start b@3", "stop b@3", "start c@4"}));
  follower.stop();
  EXPECT_EQ(log.events.back(), "stop c@4");
  EXPECT_TRUE(state->data.lock()->endpoint) << "the state keeps the endpoint; only the task ended";
}

TEST(TrafficFollower, StopEndsARunningFollowerAndItsTask) {
  auto record = make_connection_record();
  {
    LockedConnectionRecord c = record->lock();
    c->state = ConnectionState::kConnected;
    c->controller = ControllerAccess{4000, "s"};
    c->process.emplace(std::unique_ptr<HostedCore>(new test::IdleHostedCore));
  }
  auto state = std::make_shared<TraySpeedState>();
  TaskLog log;
  test::IoThread io;
  TrafficFollower follower(test::published_of(*record), state, [&](const ControllerAccess&) {
    return logged_task(log, "t");
  }, 10ms);
  follower.start(io.executor());
  // Bounds a failing run only; normally the loop ends as soon as the first round that sees the
  // connection has moved the session from 0 to 1.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state->data.lock()->session == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  follower.stop();
  EXPECT_EQ(log.events, (std::vector<std::string>{"start t", "stop t"}));
}

}  // namespace
}  // namespace qm::traffic
