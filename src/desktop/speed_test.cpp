// The speed texts, the sample choice and endpoint following of the tray's
// speed display, and the speed window's position rules and saver.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/speed_format.h"
#include "desktop/speed_window.h"
#include "desktop/tray_speed.h"
#include "testing/connection_fixture.h"
#include "testing/tray_fake.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

TEST(FormatSpeedTest, Table) {
  struct Case {
    std::uint64_t rate;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {1'048'575, "1024.0 KB/s"},
      {1'048'576, "1.0 MB/s"},
      {12'582'912, "12.0 MB/s"},
      {1ull << 40, "1.0 TB/s"},
      {1ull << 52, "4096.0 TB/s"},  // no unit above TB/s
  };
  for (const Case& c : cases) EXPECT_EQ(format_speed(c.rate), c.text) << c.rate;
  // A Russian page's units and decimal mark.
  const std::map<std::string, std::string> russian{{"speed-b", "Б/с"}, {"speed-kb", "КБ/с"}, {"speed-decimal", ","}};
  EXPECT_EQ(format_speed(1536, russian), "1,5 КБ/с");
  EXPECT_EQ(format_speed(1'048'575, russian), "1024,0 КБ/с");
  // Rates under 1024 stay whole numbers, so the comma label has no place to appear here.
  EXPECT_EQ(format_speed(1023, russian), "1023 Б/с");
  EXPECT_EQ(speed_text(true, Speed{0, 0}), "↑ 0 B/s  ↓ 0 B/s");
  EXPECT_EQ(speed_text(true, std::nullopt), "↑ —  ↓ —");
  EXPECT_EQ(speed_text(false, Speed{5, 5}), "");
  EXPECT_EQ(tray_tooltip("S", false, ""), "S");
  EXPECT_EQ(tray_tooltip("S", true, "x"), "S\nx");
}

TEST(TraySampleTest, ZerosWithoutSessionDashesWhenStaleOrMissing) {
  // One clock reading serves as both the sample's time base and the present, so the ages below are
  // exact however slowly the test runs.
  SteadyTime now = std::chrono::steady_clock::now();
  // Without a session the answer is zero in both directions, even though a fresh sample of 9 and 9
  // is at hand.
  EXPECT_EQ(tray_sample({false, Speed{9, 9}, now}, now), Speed{});
  EXPECT_EQ(tray_sample({true, std::nullopt, now}, now), std::nullopt);
  // The age limit excludes its own end: a sample 2999 ms old still counts, one of exactly 3 s
  // gives no value.
  EXPECT_EQ(tray_sample({true, Speed{1, 2}, now - 2999ms}, now), (Speed{1, 2}));
  EXPECT_EQ(tray_sample({true, Speed{1, 2}, now - 3s}, now), std::nullopt);
}

// Keeps each endpoint handed to follow, in order, including the empty ones that end a stream, so
// the test can count calls as well as see the last one. The reading claims a session only while
// the last endpoint has a value, and carries no sample.
class RecordingFeed final : public TrafficFeed {
 public:
  void follow(const std::optional<ControllerAccess>& endpoint) override { followed.push_back(endpoint); }
  TrafficReading reading() override { return TrafficReading{!followed.empty() && followed.back().has_value(), {}, {}}; }
  std::vector<std::optional<ControllerAccess>> followed;
};

// A core process that is present and has not exited: poll_exit succeeds with an empty optional.
class NoRunningCore final : public HostedCore {
 public:
  Result<std::optional<std::string>> poll_exit() override { return std::optional<std::string>(); }
};

TEST(TraySpeedTaskTest, FollowsTheControllerOfAConnectedCoreOnly) {
  auto tray = std::make_shared<TrayControls>(std::make_unique<platform::FakeTray>(), TrayHooks{});
  ASSERT_TRUE(tray->build());
  auto record = make_connection_record();
  auto feed = std::make_shared<RecordingFeed>();
  {
    // The callback runs apply directly inside its coroutine, with no hop to another thread.
    TraySpeedTask task(tray, test::published_of(*record), feed,
                       [](std::function<bool()> apply) -> boost::asio::awaitable<bool> { co_return apply(); });
    // Passes come from the test: the task is not started.
    auto set = [&](ConnectionState state, std::optional<ControllerAccess> controller, bool process) {
      // The lock lasts until set returns, so a change of state, controller and process is complete
      // before the next pass. The process is reset first, so passing false leaves none from an
      // earlier step.
      LockedConnectionRecord locked = record->lock();
      locked->state = state;
      locked->controller = controller;
      locked->process.reset();
      if (process) locked->process.emplace(std::make_unique<NoRunningCore>());
    };
    set(ConnectionState::kConnected, ControllerAccess{9090, "s1"}, false);
    task.pass();
    EXPECT_TRUE(feed->followed.empty()) << "no core process: no stream";
    set(ConnectionState::kConnected, ControllerAccess{9090, "s1"}, true);
    task.pass();
    // A second pass over an unchanged record must not call follow again; the stream would
    // otherwise restart on each pass.
    task.pass();
    ASSERT_EQ(feed->followed.size(), 1u);
    set(ConnectionState::kConnected, ControllerAccess{9090, "s2"}, true);
    task.pass();
    ASSERT_EQ(feed->followed.size(), 2u) << "a new secret is a new endpoint";
    set(ConnectionState::kReconnecting, ControllerAccess{9090, "s2"}, true);
    task.pass();
    ASSERT_EQ(feed->followed.size(), 3u);
    // Leaving the connected state ends the stream through follow with an empty endpoint, though
    // the controller and process are still set.
    EXPECT_FALSE(feed->followed.back().has_value());
  }
  // The task is destroyed at the end of the block above. Its last follow was already empty, so its
  // end adds no fourth call.
  EXPECT_EQ(feed->followed.size(), 3u) << "nothing followed, nothing to end";
}

TEST(SpeedWindowPositionTest, ReadsOnlyIntegerXAndY) {
  struct Case {
    const char* text;
    std::optional<WindowPosition> position;
  };
  // Wrapping to the low 32 bits has a limit: 2^32+1 is read as 1, but 2^64-1 is refused and not
  // wrapped to -1. Repeated, extra and missing keys are refused too, as are numbers written with a
  // fraction or an exponent.
  const Case cases[] = {
      {R"({"x":-1200,"y":300})", WindowPosition{-1200, 300}},
      {R"({"y":2,"x":1})", WindowPosition{1, 2}},
      {R"({"x":4294967297,"y":0})", WindowPosition{1, 0}},  // the low 32 bits
      {R"({"x":10.5,"y":3})", std::nullopt},
      {R"({"x":1e3,"y":3})", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"({"x":1,"y":2,"z":3})", std::nullopt},
      {R"({"x":1,"x":2,"y":2})", std::nullopt},
      {R"({"x":18446744073709551615,"y":2})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_speed_window_position(c.text), c.position) << c.text;
  EXPECT_EQ(speed_window_position_text({-9, 11}), R"({"x":-9,"y":11})");
}

TEST(SpeedWindowPositionTest, DefaultNearThePrimaryScreensCorner) {
  // The screen size is divided by the scale before 396 and 44 are taken off: 1920 / 1.5 - 396 =
  // 884 and 1080 / 1.5 - 44 = 676.
  EXPECT_EQ(default_speed_window_position({0, 0, 1920, 1080, 1.5}), (WindowPosition{884, 676}));
  EXPECT_EQ(default_speed_window_position({0, 0, 1920, 1080, 1.0}), (WindowPosition{1524, 1036}));
  // 300 - 396 and 30 - 44 are both negative, so the position stops at the screen's corner.
  EXPECT_EQ(default_speed_window_position({0, 0, 300, 30, 1.0}), (WindowPosition{0, 0}));
  // The screen's own offset is added: 1920 + 1524 = 3444.
  EXPECT_EQ(default_speed_window_position({1920, 0, 1920, 1080, 1.0}), (WindowPosition{3444, 1036}));
}

TEST(SpeedWindowPositionTest, ASavedPlaceNoScreenShowsIsRefused) {
  std::vector<platform::Monitor> one{{0, 0, 1920, 1080, 1.0}};
  EXPECT_TRUE(speed_window_on_screen({100, 100}, one));
  EXPECT_TRUE(speed_window_on_screen({-100, 100}, one)) << "partly on screen";
  EXPECT_FALSE(speed_window_on_screen({-1200, 300}, one));
  // The screen covers x from 0 to 1919, so a window starting at 1920 is just past its right edge.
  EXPECT_FALSE(speed_window_on_screen({1920, 0}, one));
  EXPECT_TRUE(speed_window_on_screen({-1200, 300}, {})) << "unknown screens";
}

TEST(PositionSaverTest, OneWriteKeepsTheLastPositionOfADrag) {
  test::TempDir dir;
  std::filesystem::path file = dir / "speed-window.json";
  {
    // A quiet time far longer than the five moves take even on a loaded
    // machine, so that they are one drag.
    PositionSaver saver(file, 2s);
    // The last of the five moves, with i at 4, is -9 and 11, the only one the file may hold.
    for (int i = 0; i < 5; ++i) saver.moved({-5 - i, 7 + i});
    // Wait for the write (bounded), then check it holds the last move.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The file does not exist before the first write, so its appearance is the signal to read it.
    // After 30 s the loop gives up and the check below fails.
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(test::read_file(file), R"({"x":-9,"y":11})");
    // The saver is destroyed right after this move, without waiting out the 2 s quiet time, so the
    // write has to come from its destructor.
    saver.moved({1, 2});
  }
  EXPECT_EQ(test::read_file(file), R"({"x":1,"y":2})") << "a move still pending is written when the saver goes";
}

}  // namespace
}  // namespace qm::desktop
