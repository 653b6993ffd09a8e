// The crash-recovery question: true once after a relaunch with a connection
// wanted, never while a core runs, and the TUN service wait outside the lock.

#include "shell/crash_recovery.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/invoke.h"
#include "host/state_store.h"
#include "shell/shell_commands.h"
#include "testing/connection_fixture.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// poll_exit succeeds with an empty optional, so there is no exit to report and the core counts as
// present.
class FakeHostedCore final : public HostedCore {
 public:
  Result<std::optional<std::string>> poll_exit() override { return std::optional<std::string>(); }
};

watchdog::WatchdogLink recovered_link() {
  watchdog::WatchdogLink link;
  link.reconnect_after_crash = true;
  return link;
}

// The tests change state through record and the body reads it through board, so record must be
// declared first: board is made from it. wait notes each key file it is given and returns
// wait_result, which a test sets before calling take().
struct CrashRecovery : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> board = test::published_of(*record);
  watchdog::ExitMarker exit_marker{recovered_link()};
  std::vector<fs::path> waits;
  Status wait_result;
  TunSessionWait wait = [this](const fs::path& key) {
    waits.push_back(key);
    return wait_result;
  };

  // Folds the three outcomes into one string: "true", "false" or the error key.
  std::string take() {
    Result<bool> r = take_crash_recovery_body(exit_marker, *board, wait);
    return r ? (*r ? "true" : "false") : r.error().key;
  }
};

TEST_F(CrashRecovery, AnswersTrueOnlyOnce) {
  EXPECT_EQ(take(), "true");
  EXPECT_EQ(take(), "false");
  EXPECT_TRUE(waits.empty()) << "no key file configured: no TUN service to ask";
}

TEST_F(CrashRecovery, ARunningCoreTakesTheFlagAndAnswersFalse) {
  // The guard is a temporary that ends with the statement, so take() runs with the record
  // unlocked.
  record->lock()->process.emplace(std::unique_ptr<HostedCore>(new FakeHostedCore));
  EXPECT_EQ(take(), "false");
  record->lock()->process.reset();
  EXPECT_EQ(take(), "false") << "the flag was consumed";
}

TEST_F(CrashRecovery, WaitsForTheTunServiceOnlyWhenItsKeyFileExists) {
  record->lock()->tun_key_path = dir / "tun-service.json";
  EXPECT_EQ(take(), "true");
  EXPECT_TRUE(waits.empty());

  // Arms the flag again. Without this the next take() would answer false before it reached the key
  // file.
  exit_marker.attach(recovered_link());
  test::write_file(dir / "tun-service.json", "{}");
  wait_result = fail("native.tunSessionExists");
  EXPECT_EQ(take(), "native.tunSessionExists");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], dir / "tun-service.json");
  EXPECT_EQ(take(), "false") << "a failed wait consumes the flag too";
}

TEST_F(CrashRecovery, ThePoisonedRecordIsReportedAndTheWaitRunsWithoutTheLock) {
  test::write_file(dir / "tun-service.json", "{}");
  record->lock()->tun_key_path = dir / "tun-service.json";
  bool lock_free_during_wait = false;
  wait = [&](const fs::path&) {
    // Tried from inside the wait, where it yields a guard only if the body is not holding the
    // record.
    auto [state, locked] = record->try_lock();
    lock_free_during_wait = locked.has_value();
    return Status{};
  };
  EXPECT_EQ(take(), "true");
  EXPECT_TRUE(lock_free_during_wait);

  exit_marker.attach(recovered_link());
  try {
    // The exception unwinds through the live guard, which poisons the record. The first take()
    // afterwards reports that, and the second answers false because the flag was taken before the
    // poison check.
    LockedConnectionRecord locked = record->lock();
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(take(), kPoisonedLockText);
  EXPECT_EQ(take(), "false");
}

TEST_F(CrashRecovery, ConcurrentCallsSeeTrueOnce) {
  std::atomic<int> trues{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // Uses a wait without state, since the fixture's appends to a plain vector that eight
      // threads must not share.
      Result<bool> r = take_crash_recovery_body(exit_marker, *board, [](const fs::path&) { return Status{}; });
      if (r && *r) ++trues;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(trues.load(), 1);
}

TEST(CrashRecoveryCommand, WithoutItsStateAnswersAnError) {
  host::Invoke without_state = test::command_call(std::make_shared<host::StateStore>(), "take_crash_recovery");
  // The store is empty, so the first state lookup, for the watchdog marker, already ends the
  // command.
  EXPECT_FALSE(take_crash_recovery(without_state));
}

}  // namespace
}  // namespace qm
