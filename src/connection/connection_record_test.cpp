/*
 * Checks the connection record from its first values to a poisoned lock: the interrupt that works
 * without the lock, the view published as a holder lets go, and the shared log. Most tests take a
 * shared part out of the record under a short lock, then change the record and watch the effect
 * through that part. A statement such as record->lock()->state = ... holds the lock only to its
 * end, so the next statement can take it again. poison() leaves a failed holder behind for the
 * tests that need one.
 */
#include "connection/connection_record.h"

#include <chrono>
#include <future>
#include <stop_token>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "connection/connection_steps.h"
#include "connection/connection_view.h"
#include "testing/connection_fixture.h"
#include "testing/held_connect.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// No settings file is read here, so the network values are the defaults of NetworkSettings itself.
TEST(CoreTest, ARunStartsFromTheInitialRecord) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  LockedConnectionRecord c = record->lock();
  EXPECT_FALSE(c.poisoned());
  EXPECT_EQ(c->message.text(), "native.noSubscriptionImported");
  EXPECT_EQ(c->mode, ConnectionMode::kSystem);
  EXPECT_EQ(c->network.proxy_port, 2080);
  EXPECT_FALSE(c->network.allow_lan);
  EXPECT_EQ(c->network.tun.stack, "sing-tun");
  EXPECT_EQ(c->network.tun.mtu, 1500u);
  EXPECT_TRUE(c->network.tun.strict_route);
  EXPECT_EQ(c->network.tun.dns_mode, "fakeip");
  EXPECT_FALSE(c->tun_key_path || c->profile_path || c->intent_path || c->controller || c->proxy_backup_path ||
               c->process || c->proxy_backup || c->last_guard_poll);
  EXPECT_FALSE(c->restart.deadline || c->restart.connected_since);
  EXPECT_EQ(c->restart.attempts, 0);
  // An assertion rather than an expectation, because the next line goes through the pointer.
  ASSERT_TRUE(c->logs);
  EXPECT_TRUE(c->logs->lines().empty());
  EXPECT_FALSE(c->interrupt.raised());
  EXPECT_TRUE(c->auto_reconnect);
  EXPECT_FALSE(c->tun_guard_armed || c->traffic_blocked || c->switch_pending);
  EXPECT_EQ(c->state, ConnectionState::kIdle);
}

TEST(CoreTest, TheManagedInterruptReachesAConnectThatHoldsTheLock) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  // Taken before the connect starts: share_interrupt needs the lock, which the connect then keeps.
  ConnectInterrupt interrupt = share_interrupt(*record);
  std::future<bool> connect = test::start_connect_holding_lock(*record);
  // Proves that the lock is taken at the moment of the raise, so the raise cannot have gone
  // through it.
  EXPECT_EQ(record->try_lock().first, ConnectionRecordLock::TryState::kBusy);
  interrupt.raise();
  EXPECT_TRUE(connect.get()) << "the connect never saw the interrupt";
  EXPECT_TRUE(interrupt.raised());
}

TEST(CoreTest, RaisingTheInterruptWakesAWaitOnTheRecordsSignal) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  ConnectInterrupt interrupt = share_interrupt(*record);
  std::shared_ptr<WakeSignal> wake = record->lock()->wake;
  // The first connect's interrupt, then the next one's after the record
  // lowered it again: the handle given out at the start reaches both.
  for (int connect = 1; connect <= 2; ++connect) {
    // Each round takes its own token: after the rearm the old one stays stopped, while a new one
    // starts unstopped.
    std::stop_token token = record->lock()->interrupt.token();
    // Read before the waiter starts. If the raise comes before that thread blocks, the generation
    // has already moved past `seen` and the wait ends at once instead of running its 60 seconds.
    std::uint64_t seen = wake->generation();
    std::future<bool> woken = std::async(std::launch::async, [&] {
      // Far longer than any test waits: only a wake ends it with true.
      return wake->wait_until(seen, WakeSignal::Clock::now() + 60s);
    });
    interrupt.raise();
    EXPECT_TRUE(woken.get()) << "connect " << connect;
    EXPECT_TRUE(token.stop_requested()) << "connect " << connect;
    // Lowering goes through the record, yet the handle given out earlier shows it as well, since
    // both stand for one slot.
    record->lock()->interrupt.rearm();
    EXPECT_FALSE(interrupt.raised()) << "connect " << connect;
    EXPECT_FALSE(record->lock()->interrupt.token().stop_requested()) << "connect " << connect;
  }
}

void poison(ConnectionRecordLock& record);

TEST(PublishedViewTest, EachHolderPublishesAsItLetsGoAndReadersNeverWait) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  // The board is kept outside the record, so the reads below need no record lock.
  std::shared_ptr<PublishedConnection> board = record->lock()->published;
  {
    // The inner scope ends the hold, and that end is what publishes both changes together.
    LockedConnectionRecord c = record->lock();
    c->network.proxy_port = 7891;
    c->state = ConnectionState::kConnected;
    EXPECT_EQ(board->read()->phase, ConnectionState::kIdle) << "nothing shows before the holder lets go";
  }
  LocalProxy proxy = board->read()->local_proxy();
  EXPECT_TRUE(proxy.connected());
  EXPECT_EQ(proxy.port, 7891);
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:7891");
  // The temporary guard lets go at the end of this statement, so the next line already reads the
  // new phase.
  record->lock()->state = ConnectionState::kConnecting;
  EXPECT_FALSE(board->read()->local_proxy().connected());
  {
    // The record stays locked for this scope; a read that needed its lock would hang here.
    test::HeldLock held(*record);
    std::shared_ptr<const ConnectionView> seen = board->read();
    EXPECT_EQ(seen->phase, ConnectionState::kConnecting) << "a held record is read without waiting";
    EXPECT_FALSE(seen->poisoned);
  }
  // The guard publishes on the way out of a failure too, this time with the poisoned flag set.
  poison(*record);
  EXPECT_TRUE(board->read()->poisoned) << "a failed holder is shown";
}

TEST(PublishedViewTest, AConnectsMovesShowWhileItHoldsTheRecord) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> board = record->lock()->published;
  LockedConnectionRecord c = record->lock();
  // The guard `c` lives to the end of the test, so the new phase can only show because apply_event
  // publishes it itself.
  ASSERT_TRUE(apply_event(*c, ConnectionEvent::kStart));
  EXPECT_EQ(board->read()->phase, ConnectionState::kPreparing);
}

// Works on a board alone, without a record. Counted from `first`, the four publishes give +1 for
// access a, +1 still for the phase change and for the repeat, and +2 for access b.
TEST(PublishedViewTest, EachNewControllerAccessIsANewSession) {
  PublishedConnection board;
  ConnectionView view;
  // The count is compared with this first reading, so the test does not depend on where it starts.
  const std::uint64_t first = board.read()->session_id;
  view.controller = ControllerAccess{9090, "a"};
  board.publish(view);
  EXPECT_EQ(board.read()->session_id, first + 1);
  view.phase = ConnectionState::kConnected;
  board.publish(view);
  EXPECT_EQ(board.read()->session_id, first + 1) << "the same core";
  std::shared_ptr<const ConnectionView> kept = board.read();
  board.publish(view);
  // Compares the pointers, not the contents: the very same view object must still be in place.
  EXPECT_EQ(board.read(), kept) << "an unchanged view is not replaced";
  view.controller = ControllerAccess{9091, "b"};
  board.publish(view);
  EXPECT_EQ(board.read()->session_id, first + 2);
  // `kept` still points to the older view; publishing puts a new one beside it and leaves this one
  // untouched.
  EXPECT_EQ(kept->controller->secret, "a") << "a copy in hand never changes";
}

TEST(PublishedViewTest, AReaderWaitingForTheNextViewWakesWhenAHolderLetsGo) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> board = record->lock()->published;
  // Taken before the wait begins, so a view published in between counts as news and is not missed.
  const std::uint64_t seen = board->changes().count();
  board->publish(*board->read());
  EXPECT_EQ(board->changes().count(), seen) << "an unchanged view wakes nobody";
  boost::asio::io_context io;
  auto waited = boost::asio::co_spawn(
      io,
      [board, seen]() -> boost::asio::awaitable<ConnectionState> {
        (void)co_await board->changes().wait(seen, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        co_return board->read()->phase;
      },
      boost::asio::use_future);
  // The pause gives the coroutine time to start waiting. If the holder were quicker, the count
  // would already be past `seen` and the wait would still end.
  std::thread holder([&record] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    LockedConnectionRecord c = record->lock();
    c->state = ConnectionState::kConnected;
  });
  auto started = std::chrono::steady_clock::now();
  // Runs the coroutine on this thread and returns once it has finished, so waited.get() below does
  // not block.
  io.run();
  holder.join();
  EXPECT_EQ(waited.get(), ConnectionState::kConnected);
  // Ten seconds lies between the holder's 20 ms and the wait's limit of 20 s, so a wait that
  // merely timed out fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "woken, not timed out";
  EXPECT_GT(board->changes().count(), seen);
}

TEST(CoreTest, AppendLogGoesToTheSharedBuffer) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  // The buffer is shared, not copied, so a line added through the record shows up through this
  // pointer.
  std::shared_ptr<LogBuffer> logs = record->lock()->logs;
  append_log(*record->lock(), "log.logRetention");
  std::vector<std::string> lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the end is compared, because the stored line has something in front of the message.
  EXPECT_TRUE(lines[0].ends_with("  log.logRetention")) << lines[0];
}

// The exception unwinds the guard while it holds the lock, which marks the mutex as poisoned; the
// catch then lets the test go on.
void poison(ConnectionRecordLock& record) {
  try {
    LockedConnectionRecord c = record.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // A failed assertion returns from this helper only, not from the test that called it.
  ASSERT_TRUE(record.is_poisoned());
}

// Each block makes and poisons its own record inside the process that is to die, so the test's own
// process goes on. The expected text tells which of the two lock calls stopped it.
TEST(CoreDeathTest, APoisonedRecordStopsTheStart) {
  EXPECT_DEATH(
      {
        auto record = make_connection_record();
        poison(*record);
        (void)share_interrupt(*record);
      },
      "fresh core lock");
  EXPECT_DEATH(
      {
        auto record = make_connection_record();
        poison(*record);
        (void)lock_connection_record(*record);
      },
      "connection state lock");
}

}  // namespace
}  // namespace qm
