/*
 * Runs the log against real files in a temporary directory, with a clock the tests turn by hand.
 * `now` starts two seconds before midnight on 9 March 2025, so a small step crosses into the next
 * day. The clock reads the fixture's `now` on each call, so an open log notices the step at its
 * next write.
 */
#include "system_tools/runtime_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "testing/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Local time is UTC in these tests.
class RuntimeLogTest : public ::testing::Test {
 protected:
  // `tz` is a member and has set TZ by now; tzset makes the C library take it over.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  test::ScopedEnv tz{"TZ", "UTC"};
  test::TempDir dir;
  system_clock::time_point now = sys_days(2025y / March / 9) + 23h + 59min + 58s;
  WallClock clock = [this] { return now; };
  fs::path logs = dir / "crash-logs";
  void file(const std::string& name, const std::string& text = "x\n") {
    fs::create_directories(logs);
    test::write_file(logs / name, text);
  }
  std::string lines(int count, const std::string& tag) {
    std::string out;
    for (int i = 0; i < count; ++i) out += tag + std::to_string(i) + "\n";
    return out;
  }
};

TEST_F(RuntimeLogTest, PrunesAWeekOldAndLeavesOtherNames) {
  file("runtime-2025-03-03.log");  // 6 days
  file("runtime-2025-03-02.log");  // 7 days
  file("runtime-2025-02-07.log");  // 30 days
  file("runtime-2025-04-01.log");  // future
  file("runtime-2025-13-01.log");  // month 13
  file("notes.log");
  // Opening alone must prune; no line is written.
  ASSERT_TRUE(RuntimeLog::open(logs, clock));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"runtime-2025-03-03.log", "runtime-2025-04-01.log",
                                         "runtime-2025-13-01.log", "notes.log"}));
}

// A FIFO named like today's log would hold an open for as long as nobody
// opens its other end: the watchdog writes here before it relaunches.
TEST_F(RuntimeLogTest, AFifoNamedLikeALogHoldsNothing) {
  file("runtime-2025-03-08.log", "yesterday\n");
  ASSERT_EQ(::mkfifo((logs / "runtime-2025-03-09.log").c_str(), 0600), 0);
  Result<RuntimeLog> log = RuntimeLog::open(logs, clock);
  ASSERT_TRUE(log) << log.error().describe();
  // The FIFO is the newest name but yields no lines, so yesterday's line is the last one.
  EXPECT_EQ(log->recent_lines().back(), "yesterday");
  // Nobody reads the FIFO, so the non-blocking open for writing fails at once instead of waiting.
  EXPECT_FALSE(log->write("crashed"));
  now += 5s;  // the next day: a regular file again
  EXPECT_TRUE(log->write("next day"));
}

TEST_F(RuntimeLogTest, ReadsBackTheNewestLines) {
  file("runtime-2025-03-07.log", lines(1000, "old"));
  file("runtime-2025-03-08.log", lines(120, "new"));
  Result<RuntimeLog> log = RuntimeLog::open(logs, clock);
  ASSERT_TRUE(log);
  const std::deque<std::string>& recent = log->recent_lines();
  ASSERT_EQ(recent.size(), 500u);
  // The 120 new lines leave room for 500 - 120 = 380 old ones: old620 to old999, at positions 0 to
  // 379.
  EXPECT_EQ(recent.front(), "old620");
  EXPECT_EQ(recent[379], "old999");
  EXPECT_EQ(recent.back(), "new119");

  // A newest file over 256 KiB: only its window is read, without the
  // partial line at the window's start.
  std::string big(300 * 1024, 'a');
  big += "\nlast\n";
  // The file has 6 + 307200 + 6 = 307212 bytes, so its window starts at 45068, among the a's:
  // "first" lies before it, and the cut run of a's is dropped.
  file("runtime-2025-03-09.log", "first\n" + big);
  log = RuntimeLog::open(logs, clock);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->recent_lines().back(), "last");
  EXPECT_EQ(std::count(log->recent_lines().begin(), log->recent_lines().end(), "first"), 0);

  file("runtime-2025-03-06.log", "bad \xff byte\n");
  fs::remove(logs / "runtime-2025-03-07.log");
  fs::remove(logs / "runtime-2025-03-08.log");
  fs::remove(logs / "runtime-2025-03-09.log");
  // Only the 6 March file is left. The byte 0xFF is never valid UTF-8 and is replaced by U+FFFD,
  // the three bytes EF BF BD.
  EXPECT_EQ(RuntimeLog::open(logs, clock)->recent_lines().front(), "bad \xEF\xBF\xBD byte");
}

TEST_F(RuntimeLogTest, WritesCleanLinesAndRotatesAtMidnight) {
  Result<RuntimeLog> log = RuntimeLog::open(logs, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("a\tb\nc"));
  ASSERT_TRUE(log->write(std::string(2000, 'z')));
  EXPECT_EQ(test::read_file(logs / "runtime-2025-03-09.log"),
            "2025-03-09 23:59:58  abc\n2025-03-09 23:59:58  " + std::string(1024, 'z') + "\n");
  // 23:59:58 plus 3 s is 00:00:01 on 10 March, so the next write opens a new file.
  now += 3s;
  ASSERT_TRUE(log->write("after midnight"));
  EXPECT_EQ(test::read_file(logs / "runtime-2025-03-10.log"), "2025-03-10 00:00:01  after midnight\n");
  EXPECT_EQ(log->recent_lines().back(), "2025-03-10 00:00:01  after midnight");
  // C2 85 is U+0085, a control character two bytes long, and goes together with 0x7F; C3 A9 is a
  // letter and stays whole.
  EXPECT_EQ(clean_runtime_log_text("\xC2\x85x\x7Fy\xC3\xA9"), "xy\xC3\xA9");
}

TEST_F(RuntimeLogTest, AFailedWriteRemembersNothingAndTriesAgain) {
  Result<RuntimeLog> log = RuntimeLog::open(logs, clock);
  ASSERT_TRUE(log);
  fs::create_directory(logs / "runtime-2025-03-09.log");  // the day's file cannot be opened
  EXPECT_FALSE(log->write("lost"));
  EXPECT_TRUE(log->recent_lines().empty());
  fs::remove(logs / "runtime-2025-03-09.log");
  // The failed write recorded no date, so this one opens the day's file afresh without the log
  // being reopened.
  EXPECT_TRUE(log->write("kept"));
  EXPECT_EQ(log->recent_lines().size(), 1u);
}

}  // namespace
}  // namespace qm
