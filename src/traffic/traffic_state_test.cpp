/*
 * Checks the splitter, the sample store and both read functions on one thread, without reading a
 * clock. Times are given as kNow plus an offset, so the 3 s and 60 s limits are tested exactly at
 * the edge and a millisecond before it. The last two tests pair the traffic state with a
 * connections monitor to pin down when its totals may be reported.
 */
#include "traffic/traffic_state.h"

#include <gtest/gtest.h>

#include "traffic/connections_monitor.h"

namespace qm::traffic {
namespace {

using namespace std::chrono_literals;

const ControllerAccess kCore{4000, std::string(64, 'a')};
// An hour after the clock's epoch, which leaves room to stamp samples earlier than now.
const MonotonicTime kNow{std::chrono::hours(1)};

// Feeds the pieces of a case in order to one splitter. `per_piece[i]` belongs to `pieces[i]`, so a
// piece without a line end needs an empty list there, as in the second case. The refused cases
// that begin with a good line show that its sample is lost with the piece.
TEST(StreamLineSplitter, SplitsPiecesIntoSamplesTable) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::vector<Speed>> per_piece;  // samples of each accepted piece
    int failing_piece = -1;                     // the piece that fails, if any
  };
  const Case cases[] = {
      {{"{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n[5,6]\n"}, {{{1, 2}, {3, 4}, {5, 6}}}},
      {{"{\"up\":1,", "\"down\":2}\n"}, {{}, {{1, 2}}}},
      {{"{\"up\":1,\"down\":2}\r\n"}, {{{1, 2}}}},
      {{" {\"down\":2,\"up\":1,\"extra\":{\"x\":[1]}} \n"}, {{{1, 2}}}},
      {{"{\"up\":18446744073709551615,\"down\":0}\n"}, {{{UINT64_MAX, 0}}}},
      // Refused lines: the whole piece is dropped.
      {{"{\"up\":1,\"down\":2}\n\n"}, {}, 0},
      {{"{\"up\":1,\"down\":2}\n{\"up\":-1,\"down\":2}\n"}, {}, 0},
      {{"{\"up\":1.5,\"down\":2}\n"}, {}, 0},
      {{"{\"up\":1}\n"}, {}, 0},
      {{"{\"up\":1,\"up\":1,\"down\":2}\n"}, {}, 0},
      {{"[1,2,3]\n"}, {}, 0},
      {{"{\"up\":\"1\",\"down\":2}\n"}, {}, 0},
      {{"{\"up\":1,\"down\":2} x\n"}, {}, 0},
  };
  for (const Case& c : cases) {
    // A new splitter for each case, since a refused line stays in the buffer.
    StreamLineSplitter splitter;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      Result<std::vector<Speed>> samples = splitter.feed(c.pieces[i]);
      if (static_cast<int>(i) == c.failing_piece) {
        EXPECT_FALSE(samples) << c.pieces[i];
        break;
      }
      ASSERT_TRUE(samples) << c.pieces[i];
      EXPECT_EQ(*samples, c.per_piece[i]) << c.pieces[i];
    }
  }
}

TEST(StreamLineSplitter, MoreThan8192PendingBytesFailEvenWithCompleteLines) {
  StreamLineSplitter splitter;
  // Without a line end the spaces are kept unparsed, so this succeeds although they could never
  // become a sample.
  ASSERT_TRUE(splitter.feed(std::string(8000, ' ')));
  std::string lines;
  while (lines.size() < 200) lines += "{\"up\":1,\"down\":2}\n";
  // The loop stops at 12 lines of 18 bytes, 216 in all. Together with the 8000 kept bytes that is
  // 8216, over the limit, although parsing the lines would have emptied most of the buffer.
  EXPECT_FALSE(splitter.feed(lines));
  StreamLineSplitter exact;
  // Exactly 8192 bytes, so the size check lets them through and it is the line parser that refuses
  // them.
  EXPECT_FALSE(exact.feed(std::string(8191, ' ') + "\n")) << "a blank line is no sample";
  StreamLineSplitter at_limit;
  EXPECT_TRUE(at_limit.feed(std::string(8192, ' '))) << "exactly 8192 pending bytes are kept";
  // Byte 8193 is one too many.
  EXPECT_FALSE(at_limit.feed(" "));
}

TEST(TrafficState, OnePiecesSamplesAreStampedOneSecondApartEndingNow) {
  TrafficData state;
  set_traffic_endpoint(state, kCore);
  // With three samples the steps back are 2, 1 and 0 seconds, and the last one pushed becomes the
  // latest.
  push_traffic_samples(state, {{1, 1}, {2, 2}, {3, 3}}, kNow);
  ASSERT_EQ(state.history.size(), 3u);
  EXPECT_EQ(state.history[0].at, kNow - 2s);
  EXPECT_EQ(state.history[1].at, kNow - 1s);
  EXPECT_EQ(state.history[2].at, kNow);
  EXPECT_EQ(state.latest->speed, (Speed{3, 3}));
}

TEST(TrafficState, HistoryKeepsUnder60SecondsAndAtMost120Samples) {
  TrafficData state;
  set_traffic_endpoint(state, kCore);
  push_traffic_samples(state, {{1, 0}}, kNow);
  push_traffic_samples(state, {{2, 0}}, kNow + 59'999ms);
  TrafficSnapshot snapshot = collect_recent_samples(state, kNow + 59'999ms);
  ASSERT_EQ(snapshot.history.size(), 2u);
  EXPECT_EQ(snapshot.history[0].age_ms, 59'999u);
  // Reading filters but does not trim: the state still holds both entries here, and the push below
  // is what removes the first.
  EXPECT_EQ(collect_recent_samples(state, kNow + 60s).history.size(), 1u) << "60 s old is not answered";
  push_traffic_samples(state, {{3, 0}}, kNow + 60s);
  // At that push the first entry is exactly 60 s old and goes, while the second is 1 ms old and
  // stays.
  EXPECT_EQ(state.history.front().speed.up, 2u) << "60 s older than the newest is dropped";

  TrafficData full;
  set_traffic_endpoint(full, kCore);
  // 130 samples 100 ms apart span 12.9 s, well inside the window, so the count limit alone
  // applies. It drops values 0 to 9 and leaves 10 at the front.
  for (int i = 0; i < 130; ++i) push_traffic_samples(full, {{static_cast<std::uint64_t>(i), 0}}, kNow + i * 100ms);
  EXPECT_EQ(full.history.size(), 120u);
  EXPECT_EQ(full.history.front().speed.up, 10u);
}

TEST(TrafficState, SpeedsNeedAnEndpointAndASampleYoungerThanThreeSeconds) {
  TrafficData state;
  // The push is accepted without an endpoint; it is the snapshot that withholds the speed.
  push_traffic_samples(state, {{5, 6}}, kNow);
  EXPECT_EQ(collect_recent_samples(state, kNow).speed, (Speed{0, 0})) << "no endpoint";
  set_traffic_endpoint(state, kCore);
  EXPECT_TRUE(state.history.empty()) << "a new endpoint starts an empty history";
  push_traffic_samples(state, {{5, 6}}, kNow);
  TrafficSnapshot fresh = collect_recent_samples(state, kNow + 2999ms);
  EXPECT_EQ(fresh.speed, (Speed{5, 6}));
  EXPECT_TRUE(fresh.running);
  EXPECT_EQ(fresh.session, 1u);
  // Only the speed goes stale. `running` depends on the endpoint alone and stays true.
  TrafficSnapshot stale = collect_recent_samples(state, kNow + 3s);
  EXPECT_EQ(stale.speed, (Speed{0, 0}));
  EXPECT_TRUE(stale.running);
  EXPECT_FALSE(set_traffic_endpoint(state, kCore)) << "the same endpoint is no new session";
  // Dropping the endpoint is a change like any other and counts session 2.
  EXPECT_TRUE(set_traffic_endpoint(state, std::nullopt));
  EXPECT_EQ(state.session, 2u);
  EXPECT_FALSE(collect_recent_samples(state, kNow).running);
}

TEST(TrafficState, TheTraySeesZeroWhenIdleAndNothingWhenTheSampleIsStale) {
  TraySpeedState traffic;
  // The star opens the Result; what is compared is the optional inside, where zeros mean idle and
  // nullopt means dashes.
  EXPECT_EQ(*read_tray_speed(traffic, kNow), (Speed{0, 0}));
  {
    // The block gives the lock back before read_tray_speed takes it on this same thread.
    auto locked = traffic.data.lock();
    set_traffic_endpoint(*locked, kCore);
  }
  EXPECT_EQ(*read_tray_speed(traffic, kNow), std::nullopt) << "connected, no sample yet: dashes";
  {
    auto locked = traffic.data.lock();
    push_traffic_samples(*locked, {{2048, 1'572'864}}, kNow);
  }
  EXPECT_EQ(*read_tray_speed(traffic, kNow + 2s), (Speed{2048, 1'572'864}));
  EXPECT_EQ(*read_tray_speed(traffic, kNow + 3s), std::nullopt);
}

TEST(TrafficState, TotalsComeFromTheMonitorOnlyWhileBothFollowTheSameCore) {
  TraySpeedState traffic;
  ConnectionsMonitor monitor;
  {
    auto m = monitor.data.lock();
    m->upload_total = 7;
    m->download_total = 8;
  }
  // Neither side has an endpoint, and none equals none, so the monitor's totals 7 and 8 are
  // reported even while idle.
  Json idle = *connection_traffic_blocking(traffic, monitor, kNow);
  EXPECT_EQ(idle, Json::parse(R"({"uploadTotal":7,"downloadTotal":8,"session":0,"running":false,)"
                              R"("uploadSpeed":0,"downloadSpeed":0,"history":[]})"));
  {
    auto t = traffic.data.lock();
    set_traffic_endpoint(*t, kCore);
    push_traffic_samples(*t, {{1, 2}}, kNow);
  }
  // No `connected_at` is passed, so the differing endpoints alone turn the totals to 0, while the
  // history still comes from the traffic state.
  Json other = *connection_traffic_blocking(traffic, monitor, kNow + 250ms);
  EXPECT_EQ(other["uploadTotal"], 0) << "the monitor follows no core";
  EXPECT_EQ(other["history"], Json::parse(R"([{"ageMs":250,"up":1,"down":2}])"));
  // The temporary lock ends with this statement, before the call below needs it.
  monitor.data.lock()->endpoint = kCore;
  EXPECT_EQ((*connection_traffic_blocking(traffic, monitor, kNow))["downloadTotal"], 8);
}

// A switch to or from manual mode starts the next core of the same
// connection; the reader and the follower each meet it in their own time.
TEST(TrafficState, TheTotalsOfAConnectionStayWhileOneSideCatchesUpWithItsNextCore) {
  // The time the monitor notes for its connection in all the cases; what varies is
  // `running_since`, the time the caller passes in.
  const MonotonicTime up = kNow - 1h;
  const ControllerAccess next{4001, std::string(64, 'b')};
  // The endpoints differ in all four cases, so the result hangs on the connection time. The first
  // two pass the time the monitor has and get 8; the third passes another and the last none, and
  // both get 0.
  struct Case {
    const char* what;
    std::optional<ControllerAccess> monitor_core;
    std::optional<ControllerAccess> follower_core;
    std::optional<MonotonicTime> running_since;
    std::uint64_t expected;
  } cases[] = {
      {"the follower is at the next core first", kCore, next, up, 8},
      {"the reader is at the next core first", next, std::nullopt, up, 8},
      {"a connection of its own", kCore, next, kNow, 0},
      {"no connection runs", kCore, next, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    TraySpeedState traffic;
    ConnectionsMonitor monitor;
    {
      auto m = monitor.data.lock();
      m->endpoint = c.monitor_core;
      m->connection = up;
      m->download_total = 8;
    }
    set_traffic_endpoint(*traffic.data.lock(), c.follower_core);
    EXPECT_EQ((*connection_traffic_blocking(traffic, monitor, kNow, c.running_since))["downloadTotal"], c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qm::traffic
