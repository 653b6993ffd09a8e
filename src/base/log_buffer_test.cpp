#include "base/log_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"

#include <stdlib.h>
#include <time.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>


namespace qm {
namespace {

// Runs a test body with TZ set, restoring the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point at_unix(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(LogBuffer, LinesAreLocalTimeTwoSpacesAndTheText) {
  ScopedTimeZone zone("UTC");
  LogBuffer buffer([] { return at_unix(1709251198); });  // 2024-02-29 23:59:58 UTC
  append_log_line(buffer, "status.connected");
  EXPECT_EQ(buffer.lines(), std::vector<std::string>{"2024-02-29 23:59:58  status.connected"});
}

TEST(LogBuffer, FollowsTheLocalZone) {
  ScopedTimeZone zone("JST-9");
  LogBuffer buffer([] { return at_unix(1709251198); });
  buffer.append("x");
  EXPECT_EQ(buffer.lines().front(), "2024-03-01 08:59:58  x");
}

TEST(LogBuffer, KeepsTheNewest200LinesOldestFirst) {
  LogBuffer buffer;
  for (int i = 1; i <= 200; ++i) buffer.append("line " + std::to_string(i));
  std::vector<std::string> lines = buffer.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(lines.front().ends_with("  line 1"));

  buffer.append("line 201");
  lines = buffer.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(lines.front().ends_with("  line 2"));
  EXPECT_TRUE(lines.back().ends_with("  line 201"));
}

// A core that writes a line for every connection (the client's own checks
// through the proxy among them) must not push out what the client logged:
// each origin keeps at least its newest 100 lines once the buffer is full,
// and the lines keep the order they were written in.
TEST(LogBuffer, SidecarOutputLeavesTheClientsOwnLinesTheirShare) {
  LogBuffer buffer;
  for (int i = 1; i <= 30; ++i) buffer.append("client " + std::to_string(i));
  for (int i = 1; i <= 1000; ++i) buffer.append("core " + std::to_string(i), LogOrigin::kSidecar);
  std::vector<std::string> lines = buffer.lines();
  ASSERT_EQ(lines.size(), 200u);
  // All 30 client lines stay, ahead of the newest 170 core lines.
  EXPECT_TRUE(lines.front().ends_with("  client 1"));
  EXPECT_TRUE(lines[29].ends_with("  client 30"));
  EXPECT_TRUE(lines[30].ends_with("  core 831"));
  EXPECT_TRUE(lines.back().ends_with("  core 1000"));

  // More client lines than their share: the client keeps its newest 100 and
  // the core its newest 100, in the order written.
  for (int i = 31; i <= 300; ++i) {
    buffer.append("client " + std::to_string(i));
    buffer.append("core " + std::to_string(1000 + i), LogOrigin::kSidecar);
  }
  for (int i = 1301; i <= 1500; ++i) buffer.append("core " + std::to_string(i), LogOrigin::kSidecar);
  lines = buffer.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(lines.front().ends_with("  client 201"));
  EXPECT_TRUE(lines[99].ends_with("  client 300"));
  EXPECT_TRUE(lines[100].ends_with("  core 1401"));
  EXPECT_TRUE(lines.back().ends_with("  core 1500"));
}

TEST(LogBuffer, AClientFloodLeavesTheSidecarItsShare) {
  LogBuffer buffer;
  buffer.append("[TUN] started", LogOrigin::kSidecar);
  for (int i = 1; i <= 500; ++i) buffer.append("client " + std::to_string(i));
  std::vector<std::string> lines = buffer.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(lines.front().ends_with("  [TUN] started"));
  EXPECT_TRUE(lines[1].ends_with("  client 302"));
}

TEST(LogBuffer, RunawayLineIsCutAtACharacterBoundaryWithAMark) {
  // "x" then two-byte characters: byte 65,536 is the middle of one.
  std::string message = "x";
  for (int i = 0; i < 40000; ++i) message += "\xC3\xA9";
  LogBuffer buffer;
  buffer.append(message);
  std::string line = buffer.lines().front();
  std::string text = line.substr(line.find("  ") + 2);
  std::string kept = message.substr(0, kMaxLogMessageBytes - 1);
  EXPECT_EQ(text, kept + " [… " + std::to_string(message.size() - kept.size()) + " bytes truncated]");
  EXPECT_EQ(lossy_utf8(text), text);
}

TEST(LogBuffer, MessageAtTheCapIsKeptWhole) {
  std::string message(kMaxLogMessageBytes, 'a');
  EXPECT_EQ(cap_log_message(message), message);
  EXPECT_EQ(cap_log_message(message + "b").substr(0, kMaxLogMessageBytes), message);
}

TEST(LogBuffer, ConcurrentWritersKeepEachWritersOrder) {
  LogBuffer buffer;
  constexpr int kWriters = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&buffer, w] {
      for (int i = 0; i < kEach; ++i) buffer.append("w" + std::to_string(w) + " " + std::to_string(i));
    });
  }
  for (std::thread& t : writers) t.join();

  std::vector<std::string> lines = buffer.lines();
  ASSERT_EQ(lines.size(), kLogBufferLines);
  std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  w(\d) (\d+))");
  std::vector<int> last(kWriters, -1);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int w = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    EXPECT_GT(i, last[w]) << line;
    last[w] = i;
  }
}

}  // namespace
}  // namespace qm
