/*
 * Checks the shared connection record and its lock: the values a fresh record starts with, how an
 * interrupt and its wake reach other threads, and what a reader gets while the lock is free, held
 * or poisoned. Each test builds its own record, so no state passes between them. The lock becomes
 * poisoned when a holder leaves by an exception, which the snapshot test and the death tests bring
 * about on purpose.
 */
#include "connection/core.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "connection/local_proxy.h"
#include "testing/connection_fixture.h"
#include "testing/held_connect.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(CoreTest, ARunStartsFromTheInitialRecord) {
  std::shared_ptr<CoreLock> core = make_initial_core();
  CoreGuard c = core->lock();
  EXPECT_FALSE(c.poisoned());
  EXPECT_EQ(c->message, "native.noSubscriptionImported");
  EXPECT_EQ(c->mode, ConnectionMode::kSystem);
  EXPECT_EQ(c->network.proxy_port, 2080);
  EXPECT_FALSE(c->network.allow_lan);
  EXPECT_EQ(c->network.tun.stack, "sing-tun");
  EXPECT_EQ(c->network.tun.mtu, 1500u);
  EXPECT_TRUE(c->network.tun.strict_route);
  EXPECT_EQ(c->network.tun.dns_mode, "fakeip");
  EXPECT_FALSE(c->tun_key_path || c->profile_path || c->intent_path || c->controller || c->proxy_backup_path ||
               c->core || c->proxy_backup || c->last_guard_poll);
  EXPECT_FALSE(c->restart.deadline || c->restart.connected_since);
  EXPECT_EQ(c->restart.attempts, 0);
  ASSERT_TRUE(c->logs);
  EXPECT_TRUE(c->logs->lines().empty());
  ASSERT_TRUE(c->interrupt);
  EXPECT_FALSE(c->interrupt->load());
  EXPECT_TRUE(c->auto_reconnect);
  EXPECT_FALSE(c->guard_armed || c->traffic_blocked || c->switch_pending);
  EXPECT_EQ(c->state, ConnectionState::kIdle);
}

TEST(CoreTest, TheManagedInterruptReachesAConnectThatHoldsTheLock) {
  std::shared_ptr<CoreLock> core = make_initial_core();
  ConnectInterrupt interrupt = share_interrupt(*core);
  std::future<bool> connect = test::start_connect_holding_lock(*core);
  // kBusy shows that the connect holds the lock at this point, so the raise below has to reach it
  // without taking the lock.
  EXPECT_EQ(core->try_lock().first, CoreLock::TryState::kBusy);
  interrupt.raise();
  EXPECT_TRUE(connect.get()) << "the connect never saw the interrupt";
  EXPECT_TRUE(interrupt.raised());
}

TEST(CoreTest, RaisingTheInterruptWakesAWaitOnTheRecordsSignal) {
  std::shared_ptr<CoreLock> core = make_initial_core();
  ConnectInterrupt interrupt = share_interrupt(*core);
  std::shared_ptr<WakeSignal> wake = core->lock()->wake;
  // Read before the raise: if the raise comes before the other thread begins to wait, the
  // generation has already moved past `seen` and the wait ends at once.
  std::uint64_t seen = wake->generation();
  std::future<bool> woken = std::async(std::launch::async, [&] {
    // Far longer than any test waits: only a wake ends it with true.
    return wake->wait_until(seen, WakeSignal::Clock::now() + 60s);
  });
  interrupt.raise();
  EXPECT_TRUE(woken.get());
}

void poison(CoreLock& core);

TEST(LocalProxyTest, ASnapshotOnlyWhenTheLockIsFree) {
  std::shared_ptr<CoreLock> core = make_initial_core();
  {
    // The inner scope frees the lock before the snapshot is taken; with this guard still alive,
    // try_local_proxy would give nothing, as the held case below shows.
    CoreGuard c = core->lock();
    c->network.proxy_port = 7891;
    c->state = ConnectionState::kConnected;
  }
  std::optional<LocalProxy> proxy = try_local_proxy(*core);
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->connected());
  EXPECT_EQ(proxy->port, 7891);
  EXPECT_EQ(proxy->url(), "http://127.0.0.1:7891");
  core->lock()->state = ConnectionState::kConnecting;
  EXPECT_FALSE(try_local_proxy(*core)->connected());
  {
    test::HeldLock held(*core);
    EXPECT_FALSE(try_local_proxy(*core)) << "a held record is not waited for";
  }
  poison(*core);
  EXPECT_FALSE(try_local_proxy(*core)) << "a poisoned record gives nothing";
}

TEST(CoreTest, AppendLogGoesToTheSharedBuffer) {
  std::shared_ptr<CoreLock> core = make_initial_core();
  std::shared_ptr<LogBuffer> logs = core->lock()->logs;
  // The temporary guard lives until the end of the full statement, so the append runs under the
  // lock.
  append_log(*core->lock(), "log.logRetention");
  std::vector<std::string> lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  log.logRetention")) << lines[0];
}

// The throw destroys the guard during stack unwinding, which marks the lock as poisoned; the
// exception itself ends here.
void poison(CoreLock& core) {
  try {
    CoreGuard c = core.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(core.is_poisoned());
}

TEST(CoreDeathTest, APoisonedRecordStopsTheStart) {
  // The block runs in a child process, which must die with the given text on its standard error.
  // The two texts differ, so each check also tells which call stopped it.
  EXPECT_DEATH(
      {
        auto core = make_initial_core();
        poison(*core);
        (void)share_interrupt(*core);
      },
      "fresh core lock");
  EXPECT_DEATH(
      {
        auto core = make_initial_core();
        poison(*core);
        (void)lock_core_state(*core);
      },
      "connection state lock");
}

}  // namespace
}  // namespace qm
