// The output readers and the rate limiter: the limiter as a pure function
// over instants, and the readers over the stand-in core's real pipes.

#include "connection/core_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "testing/standin_core.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A capped line: its kept start is all `fill`, it fits the log buffer whole,
// and the count in its mark adds up to the line's length.
void expect_capped(const std::string& message, char fill, std::size_t original) {
  std::size_t mark = message.rfind(" [… ");
  ASSERT_NE(mark, std::string::npos) << message.substr(0, 40);
  EXPECT_LE(message.size(), kMaxLogMessageBytes);
  EXPECT_GT(mark, kMaxLogMessageBytes - 64);
  EXPECT_EQ(message.find_first_not_of(fill), mark);
  std::string count = message.substr(mark + std::string_view(" [… ").size());
  EXPECT_EQ(count.substr(count.find(' ')), " bytes truncated]");
  EXPECT_EQ(mark + std::stoull(count), original);
}

struct Feed {
  std::vector<std::string> logged;  // what the reader would append, in order
  LogRateLimiter limiter;
  Clock::time_point start = Clock::now();

  Feed() { limiter.window_start = start; }
  void line(std::string_view text, Clock::duration at) {
    LimitDecision d = limit_core_log_line(limiter, start + at, text);
    if (d.summary) logged.push_back(*d.summary);
    if (d.pass) logged.emplace_back(text);
  }
  std::size_t count(std::string_view text) const { return std::count(logged.begin(), logged.end(), text); }
};

TEST(LogRateLimiter, OrdinaryBurstKeeps200AndReportsTheRestAtTheNextWindow) {
  Feed feed;
  for (int i = 0; i < 300; ++i) feed.line("plain", 10ms);
  EXPECT_EQ(feed.count("plain"), 200u);
  feed.line("later", 1000ms);  // exactly one second counts as a new window
  ASSERT_EQ(feed.logged.size(), 202u);
  EXPECT_EQ(feed.logged[200], "[log-rate-limit] omitted 100 core log lines during a burst");
  EXPECT_EQ(feed.logged[201], "later");
  EXPECT_EQ(take_log_limit_summary(feed.limiter), std::nullopt);
}

TEST(LogRateLimiter, SeverityLinesHaveTheirOwnSmallerBudget) {
  Feed feed;
  for (int i = 0; i < 60; ++i) feed.line("x ERROR y", 1ms);
  for (int i = 0; i < 10; ++i) feed.line("ordinary", 2ms);
  // Case matters: only the capital words are severities.
  for (int i = 0; i < 60; ++i) feed.line("a warning in lower case", 3ms);
  for (int i = 0; i < 5; ++i) feed.line("WARNING counts as WARN", 4ms);
  EXPECT_EQ(feed.count("x ERROR y"), 50u);
  EXPECT_EQ(feed.count("ordinary"), 10u);
  EXPECT_EQ(feed.count("a warning in lower case"), 60u);
  EXPECT_EQ(feed.count("WARNING counts as WARN"), 0u);
  EXPECT_EQ(take_log_limit_summary(feed.limiter), "[log-rate-limit] omitted 15 core log lines during a burst");
}

TEST(CoreOutputReader, PipeShapesAndTheEndOfTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto logs = std::make_shared<LogBuffer>();
  std::thread reader([fd = fds[0], logs] { core_output_reader(platform::UniqueFd(fd), logs); });
  std::string input = "one\r\n\r\n\ntwo\n" + std::string(70'000, 'b') + "\xC3\xA9tail\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  reader.join();
  std::vector<std::string> got;
  for (const std::string& l : logs->lines()) got.push_back(l.substr(l.find("  ") + 2));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  expect_capped(got[2], 'b', 70'006);
  EXPECT_EQ(got[3], "last");
}

// The core's lines are the core's: a flood of them leaves the line the
// client logged before it in the recent lines.
TEST(CoreOutputReader, ACoreFloodLeavesTheClientsLinesInTheBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto logs = std::make_shared<LogBuffer>();
  append_log_line(*logs, "log.disconnectedManually");
  std::thread reader([fd = fds[0], logs] { core_output_reader(platform::UniqueFd(fd), logs); });
  std::string input;
  for (int i = 0; i < 230; ++i) input += "INFO [mixed-in] 127.0.0.1:8080 via Tokyo 01\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  reader.join();
  std::vector<std::string> lines = logs->lines();
  ASSERT_EQ(lines.size(), kLogBufferLines);
  EXPECT_TRUE(lines.front().ends_with("  log.disconnectedManually")) << lines.front();
}

TEST(CoreOutputReader, AStopEndsTheReadingWhileThePipeStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd write_end(fds[1]);
  auto logs = std::make_shared<LogBuffer>();
  TaskGroup tasks;
  ASSERT_TRUE(tasks.start([fd = fds[0], logs](std::stop_token stop) {
    core_output_reader(platform::UniqueFd(fd), logs, std::move(stop));
  }));
  ASSERT_EQ(::write(write_end.get(), "one\n", 4), 4);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logs->lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(logs->lines().size(), 1u);
  // Like a grandchild of the core that keeps the pipe open: the write end
  // stays, and the stop alone has to end the reader for the join to return.
  tasks.stop_and_join();
  EXPECT_EQ(tasks.size(), 0u);
}

// The stand-in's output knobs, one core per case; the burst goes to its
// standard output, which carries nothing else.
struct BurstCase {
  const char* name;
  Json output;
  std::vector<std::string> expected;  // stdout messages, in order
  std::vector<std::string> absent;
  std::string at_end = {};  // logged only once the pipe has ended
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

Json burst(std::string text, std::uint64_t count = 1, Json extra = Json::object()) {
  Json b = {{"stream", "stdout"}, {"count", count}, {"text", std::move(text)}};
  b.update(extra);
  return b;
}

class CoreBurstTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(CoreBurstTest, ReachesTheLogAsTheReaderPromises) {
  const BurstCase& c = GetParam();
  test::StandInCore core(Json{{"run", {{"output", c.output}}}});
  ASSERT_TRUE(core.slot);
  ASSERT_TRUE(core.wait_ready());
  const std::string& last = c.expected.back();
  ASSERT_TRUE(core.wait_for_message([&](const std::string& m) { return m == last; })) << last;
  // The reader kept draining after everything it would log: the core still
  // runs (a closed pipe would have killed it at its next write).
  auto running = poll_core_exit(*core.slot);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running) << **running;
  core.stop();
  if (!c.at_end.empty()) {
    EXPECT_TRUE(core.wait_for_message([&](const std::string& m) { return m == c.at_end; })) << c.at_end;
  }
  std::vector<std::string> messages = core.messages();
  std::vector<std::string> seen;
  for (const std::string& m : messages) {
    if (std::find(c.expected.begin(), c.expected.end(), m) != c.expected.end()) seen.push_back(m);
    for (const std::string& a : c.absent) EXPECT_EQ(m.find(a), std::string::npos) << m.substr(0, 80);
  }
  EXPECT_EQ(seen, c.expected);
  if (std::string(c.name) == "one_mebibyte_line") {
    auto capped =
        std::find_if(messages.begin(), messages.end(), [](const std::string& m) { return m.starts_with("qqq"); });
    ASSERT_NE(capped, messages.end());
    expect_capped(*capped, 'q', 1u << 20);
  }
}

const std::string kLongLine(1 << 20, 'q');

INSTANTIATE_TEST_SUITE_P(
    Knobs, CoreBurstTest,
    ::testing::Values(
        BurstCase{"crlf_and_no_final_newline",
                  Json::array({burst("crlf line", 2, {{"crlf", true}}),
                               burst("no newline at the end", 1, {{"no_final_newline", true}})}),
                  {"crlf line", "crlf line"},
                  {"\r"},
                  "no newline at the end"},
        BurstCase{"one_mebibyte_line",
                  Json::array({burst(kLongLine), burst("after the long line")}),
                  {"after the long line"},
                  {}},
        BurstCase{"invalid_utf8_ends_the_log_of_that_pipe",
                  Json::array({burst("good before"), burst("bad", 1, {{"invalid_utf8", true}}),
                               burst("after bad", 20)}),
                  {"good before"},
                  {"after bad", "bad\x80"}}));

TEST(CoreBurst, RateLimitedBurstEndsWithItsSummaryWhenThePipeCloses) {
  // Far more lines than one window lets through, so that however a busy
  // machine spreads the reads over windows, the last window still holds lines
  // back; its summary can only come from the pipe's end. The exact counts per
  // window are the limiter's own tests, with their own clock. The marker names
  // a severity, so it passes after the ordinary budget is spent.
  Json output = Json::array({burst("burst line", 5000), burst("ERROR end of burst")});
  test::StandInCore core(Json{{"run", {{"output", output}}}});
  ASSERT_TRUE(core.slot);
  ASSERT_TRUE(core.wait_ready());
  ASSERT_TRUE(core.wait_for_message([](const std::string& m) { return m == "ERROR end of burst"; },
                                    std::chrono::seconds(60)));
  core.stop();
  auto is_summary = [](const std::string& m) {
    return m.starts_with("[log-rate-limit] omitted ") && m.ends_with(" core log lines during a burst");
  };
  auto ends_with_summary = [&] {
    std::vector<std::string> messages = core.messages();
    return !messages.empty() && messages.back() != "ERROR end of burst" && is_summary(messages.back());
  };
  ASSERT_TRUE(core.wait_for_message([&](const std::string&) { return ends_with_summary(); }, std::chrono::seconds(60)))
      << core.messages().back();
}

}  // namespace
}  // namespace qm
