#include "connection/connection_age.h"

#include <gtest/gtest.h>

#include "connection/connection_record.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A core that exits 4 s after each start, restarted after 1 and 2 s: the
// age shown counts the 4 s stretches with a core only, and stands still
// while the connection waits for its restart.
TEST(ConnectionAge, LeavesOutAndStandsStillWhileNoCoreServes) {
  const MonotonicTime up = MonotonicTime{} + 500s;
  CoreAbsence absence;
  struct Step {
    std::chrono::milliseconds at;  // since the connect
    const char* event;             // "lost", "back" or "" (only read)
    std::uint64_t age_ms;
  };
  const Step steps[] = {
      {0ms, "", 0},          {4000ms, "lost", 4000}, {4500ms, "", 4000},  {5000ms, "back", 4000},
      {7000ms, "", 6000},    {9000ms, "lost", 8000}, {10'000ms, "", 8000}, {11'000ms, "back", 8000},
      {11'250ms, "", 8250},
  };
  for (const Step& step : steps) {
    MonotonicTime now = up + step.at;
    if (std::string_view(step.event) == "lost") note_core_lost(absence, now);
    if (std::string_view(step.event) == "back") note_core_back(absence, now);
    EXPECT_EQ(connection_age_ms(up, absence, now), step.age_ms) << step.at.count() << " ms " << step.event;
  }
  EXPECT_EQ(absence.total, 3000ms);
  EXPECT_FALSE(absence.since);
}

TEST(ConnectionAge, ASecondLossKeepsTheFirstAndABackWithoutALossChangesNothing) {
  const MonotonicTime up = MonotonicTime{} + 10s;
  CoreAbsence absence;
  note_core_back(absence, up + 1s);
  EXPECT_EQ(absence, CoreAbsence{});
  note_core_lost(absence, up + 2s);
  note_core_lost(absence, up + 3s);  // a restart that failed again
  EXPECT_EQ(connection_age_ms(up, absence, up + 5s), 2000u);
  note_core_back(absence, up + 6s);
  EXPECT_EQ(connection_age_ms(up, absence, up + 6s), 2000u);
  EXPECT_FALSE(connection_age_ms(std::nullopt, absence, up + 6s));
}

// Every page reads the age and the restart from the snapshot: while the
// restart is due and while its connect runs, "restart" names the attempt
// and the age stands where the core went away; once the restarted core
// serves, the age goes on without the time between.
TEST(ConnectionAge, TheSnapshotNamesTheRestartAndItsAgeLeavesOutTheTimeWithoutACore) {
  const MonotonicTime now = MonotonicClock::now();
  ConnectionRecord record;
  record.state = ConnectionState::kConnected;
  record.connected_at = now - 20s;
  Json connected = Json(connection_snapshot(record));
  EXPECT_GE(connected["connectedMs"].get<std::uint64_t>(), 20'000u);
  EXPECT_TRUE(connected["restart"].is_null());

  // The core went away 6 s ago, its first end (a second in a row is a
  // loop, whose age is the serving core's own: see below).
  record.core_absence.since = now - 6s;
  record.restart.attempts = 1;
  for (ConnectionState state : {ConnectionState::kReconnecting, ConnectionState::kConnecting}) {
    record.state = state;
    Json restarting = Json(connection_snapshot(record));
    EXPECT_EQ(restarting["restart"], (Json{{"attempt", 1}, {"limit", 5}})) << contract_name(state);
    ASSERT_TRUE(restarting["connectedMs"].is_number_unsigned()) << contract_name(state);
    std::uint64_t age = restarting["connectedMs"].get<std::uint64_t>();
    EXPECT_GE(age, 14'000u) << contract_name(state);
    EXPECT_LT(age, 15'000u) << contract_name(state) << ": the age stood still";
  }

  record.state = ConnectionState::kConnected;
  note_core_back(record.core_absence, now);
  Json back = Json(connection_snapshot(record));
  EXPECT_TRUE(back["restart"].is_null()) << "a restarted core that serves is connected";
  EXPECT_GE(back["connectedMs"].get<std::uint64_t>(), 14'000u);
  EXPECT_LT(back["connectedMs"].get<std::uint64_t>(), 15'000u);

  // A page's own connect clears the schedule: its connect is no restart.
  record.state = ConnectionState::kConnecting;
  clear_restart_schedule(record.restart);
  EXPECT_TRUE(Json(connection_snapshot(record))["restart"].is_null());
  EXPECT_TRUE(Json(connection_snapshot(record))["connectedMs"].is_null());
}

// A core that keeps failing: from its second end in a row the snapshot
// says so while a restarted core serves, and the age is that core's own
// time (none while the next restart is awaited), never the minutes since
// the connect. One end after a stable run is no loop; a run that lasts
// renews the budget and the age goes on as before.
TEST(ConnectionAge, ACoreThatKeepsFailingIsNamedSoAndItsAgeIsTheServingCoresOwn) {
  const MonotonicTime now = MonotonicClock::now();
  ConnectionRecord record;
  record.connected_at = now - 60s;
  record.core_absence.total = 10s;
  struct Case {
    ConnectionState state;
    std::uint8_t ends;
    bool serving;  // the restarted core serves (its stretch began 3 s ago)
    bool failing;
    std::optional<std::uint64_t> age_from_ms;  // none: no age
    std::uint64_t age_to_ms;
  };
  const Case cases[] = {
      {ConnectionState::kConnected, 1, true, false, 50'000, 51'000},
      {ConnectionState::kConnected, 2, true, true, 3'000, 4'000},
      {ConnectionState::kConnected, 5, true, true, 3'000, 4'000},
      {ConnectionState::kReconnecting, 1, false, false, 50'000, 51'000},
      {ConnectionState::kReconnecting, 3, false, false, std::nullopt, 0},
      {ConnectionState::kConnecting, 3, false, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    record.state = c.state;
    record.restart.attempts = c.ends;
    record.restart.connected_since = c.serving ? std::optional<MonotonicTime>(now - 3s) : std::nullopt;
    Json shown = Json(connection_snapshot(record));
    std::string where = std::string(contract_name(c.state)) + " after " + std::to_string(c.ends) + " ends";
    if (c.failing) {
      EXPECT_EQ(shown["failing"], (Json{{"attempt", c.ends}, {"limit", 5}})) << where;
    } else {
      EXPECT_TRUE(shown["failing"].is_null()) << where;
    }
    if (!c.age_from_ms) {
      EXPECT_TRUE(shown["connectedMs"].is_null()) << where << ": " << shown["connectedMs"];
      continue;
    }
    ASSERT_TRUE(shown["connectedMs"].is_number_unsigned()) << where;
    EXPECT_GE(shown["connectedMs"].get<std::uint64_t>(), *c.age_from_ms) << where;
    EXPECT_LT(shown["connectedMs"].get<std::uint64_t>(), c.age_to_ms) << where;
  }

  // The run lasted: the budget is renewed, the loop is over.
  record.state = ConnectionState::kConnected;
  record.restart.attempts = 3;
  record.restart.connected_since = now - kStableUptime;
  note_connected(record.restart, now);
  EXPECT_TRUE(Json(connection_snapshot(record))["failing"].is_null());
  EXPECT_GE(Json(connection_snapshot(record))["connectedMs"].get<std::uint64_t>(), 50'000u);
}

// While the core is restarted no core serves, but every page names what
// the restart brings back: the group that carried the catch-all and the
// members its groups used last; a page's own connect names none.
TEST(ConnectionAge, TheSnapshotOfARestartNamesTheGroupItBringsBack) {
  ConnectionRecord record;
  record.carrier = "Auto";
  record.groups = {{"Auto", "n3"}};
  record.groups_subscription = "sub-1";
  record.restart.attempts = 1;
  for (ConnectionState state : {ConnectionState::kReconnecting, ConnectionState::kConnecting}) {
    record.state = state;
    Json restarting = Json(connection_snapshot(record));
    EXPECT_EQ(restarting["carrier"], "Auto") << contract_name(state);
    EXPECT_EQ(restarting["lastGroups"], (Json{{"subscription", "sub-1"}, {"members", {{"Auto", "n3"}}}}))
        << contract_name(state);
  }
  clear_restart_schedule(record.restart);
  EXPECT_TRUE(Json(connection_snapshot(record))["carrier"].is_null());
}

}  // namespace
}  // namespace qm
