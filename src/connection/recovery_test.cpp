/*
 * Checks the restart schedule against a clock moved by hand, and the intent file against real
 * files in a temporary directory. The schedule tests play the supervisor's part themselves: they
 * note the connection, let time pass, report an end and start over from the deadline. The intent
 * tests write through the real atomic writer and read back both the raw bytes and the parsed
 * answer.
 */
#include "connection/recovery.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::mode_of;
using test::read_file;
using test::write_file;

// A monotonic clock the test moves by hand.
struct FakeClock {
  // Time stands still unless a test moves it, so limits such as 120 s can be hit exactly.
  MonotonicTime now = MonotonicTime(1000s);
  void advance(MonotonicClock::duration d) { now += d; }
};

// Five ends after 30 s of uptime each use up the budget, the sixth is refused, and only clearing
// the schedule allows attempt 1 again.
TEST(RestartSchedule, QuickFailuresBackOffThenGiveUp) {
  FakeClock clock;
  RestartSchedule schedule;
  note_connected(schedule, clock.now);

  const int kSeconds[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i) {
    clock.advance(30s);  // up for a while, far below two minutes
    RestartDecision d = schedule_core_restart(schedule, clock.now, "exit code: 1");
    ASSERT_FALSE(d.exhausted) << i;
    EXPECT_EQ(d.attempt, i + 1);
    EXPECT_EQ(d.delay, std::chrono::seconds(kSeconds[i]));
    EXPECT_EQ(schedule.deadline, clock.now + std::chrono::seconds(kSeconds[i]));
    EXPECT_EQ(d.message.text(), "{\"key\":\"recovery.coreScheduled\",\"values\":{\"attempt\":" + std::to_string(i + 1) +
                             ",\"error\":\"exit code: 1\",\"seconds\":" + std::to_string(kSeconds[i]) + "}}");
    clock.now = *schedule.deadline;  // the supervisor restarts the core when due
    // Neither schedule function clears a deadline that has come due, so the test does it in the
    // supervisor's place.
    schedule.deadline.reset();
    // The end just reported unset connected_since; without this call the next end would count as
    // zero uptime instead of 30 s.
    note_connected(schedule, clock.now);
  }

  clock.advance(30s);
  RestartDecision last = schedule_core_restart(schedule, clock.now, "exit code: 1");
  EXPECT_TRUE(last.exhausted);
  EXPECT_EQ(last.message.text(), R"({"key":"recovery.coreExhausted","values":{"error":"exit code: 1"}})");
  EXPECT_FALSE(schedule.deadline.has_value());
  EXPECT_FALSE(schedule.connected_since.has_value());
  EXPECT_EQ(schedule.attempts, 5);  // giving up does not renew the budget

  // No connection was noted since the last end, so uptime is zero and attempts are still 5: the
  // refusal repeats.
  EXPECT_TRUE(schedule_core_restart(schedule, clock.now, "again").exhausted);
  clear_restart_schedule(schedule);
  EXPECT_EQ(schedule_core_restart(schedule, clock.now, "after a new connect").attempt, 1);
}

// With connected_since unset, attempts 4 must go on to 5 with a delay of 16 s, not be renewed.
TEST(RestartSchedule, EndWithoutANoticedConnectionCountsAsNoUptime) {
  FakeClock clock;
  RestartSchedule schedule;
  schedule.attempts = 4;
  RestartDecision d = schedule_core_restart(schedule, clock.now, "x");
  EXPECT_EQ(d.attempt, 5);
  EXPECT_EQ(d.delay, 16s);
}

TEST(RestartSchedule, LongUptimeRenewsTheBudget) {
  FakeClock clock;
  RestartSchedule schedule;
  schedule.attempts = 4;
  note_connected(schedule, clock.now);
  // note_connected is not called again after this, so the renewal must come from
  // schedule_core_restart itself.
  clock.advance(3min);
  RestartDecision d = schedule_core_restart(schedule, clock.now, "x");
  EXPECT_EQ(d.attempt, 1);
  EXPECT_EQ(d.delay, 1s);

  // Even at attempts 5, a run that lasted two minutes restarts.
  schedule.attempts = 5;
  // Starts a new stretch, as the previous end closed the old one.
  note_connected(schedule, clock.now);
  clock.advance(120s);
  EXPECT_FALSE(schedule_core_restart(schedule, clock.now, "x").exhausted);
}

// Pins the edge from both sides: 119.9 s keeps the 3 attempts, 120 s clears them, and the recorded
// start stays put through both.
TEST(RestartSchedule, NoteConnectedRenewsAfterExactlyTwoMinutes) {
  FakeClock clock;
  RestartSchedule schedule;
  schedule.attempts = 3;
  MonotonicTime start = clock.now;
  note_connected(schedule, start);
  note_connected(schedule, start + 119900ms);
  EXPECT_EQ(schedule.attempts, 3);
  EXPECT_EQ(schedule.connected_since, start);
  note_connected(schedule, start + 120s);
  EXPECT_EQ(schedule.attempts, 0);
  EXPECT_EQ(schedule.connected_since, start);
}

TEST(RestartSchedule, CleanupBlockedClearsEverything) {
  FakeClock clock;
  RestartSchedule schedule{clock.now + 4s, clock.now, 3};
  EXPECT_EQ(mark_cleanup_blocked(schedule, "native.systemProxyRestoreFailed").text(),
            R"({"key":"recovery.cleanupBlocked","values":{"error":"native.systemProxyRestoreFailed"}})");
  EXPECT_FALSE(schedule.deadline.has_value());
  EXPECT_FALSE(schedule.connected_since.has_value());
  EXPECT_EQ(schedule.attempts, 0);
}

TEST(ConnectionIntent, RoundTripsThroughThePrivateFile) {
  TempDir tmp;
  std::filesystem::path path = tmp / "data" / kConnectionIntentFile;
  LogBuffer logs;
  write_connection_intent(path, true, logs, atomic_write_file_flushed);
  EXPECT_EQ(read_file(path), "true");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_connection_intent(path), true);
  // Writing over the existing file must replace its content fully, leaving no rest of the longer
  // or shorter word.
  write_connection_intent(path, false, logs, atomic_write_file_flushed);
  EXPECT_EQ(read_file(path), "false");
  EXPECT_EQ(read_connection_intent(path), false);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ConnectionIntent, OnlyTheExactWordAsksForAReconnect) {
  TempDir tmp;
  EXPECT_EQ(read_connection_intent(tmp / "missing.json"), false);
  // "TRUE" and the empty text pass the size limit of four bytes and fail the comparison; the
  // others are longer and are turned away by size.
  for (const char* content : {"true\n", "TRUE", " true", "\"true\"", "", "truetrue", "false"}) {
    write_file(tmp / "intent.json", content);
    EXPECT_EQ(read_connection_intent(tmp / "intent.json"), false) << content;
  }
  // The link's target holds the exact word, so an answer of false shows that the link was not
  // followed.
  write_file(tmp / "elsewhere", "true");
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "linked.json");
  EXPECT_EQ(read_connection_intent(tmp / "linked.json"), false);
}

TEST(ConnectionIntent, UnsetPathWritesAndLogsNothing) {
  LogBuffer logs;
  write_connection_intent(std::nullopt, true, logs, atomic_write_file_flushed);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ConnectionIntent, FailedWriteIsLoggedAndOtherwiseIgnored) {
  TempDir tmp;
  std::filesystem::path path = tmp / kConnectionIntentFile;
  // A directory with something in it stands where the file should go, so the final replace cannot
  // succeed.
  std::filesystem::create_directory(path);
  write_file(path / "inside", "x");
  LogBuffer logs;
  write_connection_intent(path, true, logs, atomic_write_file_flushed);
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Drops the prefix that ends at the first two spaces, leaving the message alone to compare.
  std::string text = lines[0].substr(lines[0].find("  ") + 2);
  EXPECT_EQ(text, R"({"key":"recovery.intentWriteFailed","values":{"error":"native.fileWriteFailed"}})");
  // The failed write must leave what was at the path untouched.
  EXPECT_EQ(read_file(path / "inside"), "x");
}

}  // namespace
}  // namespace qm
