/*
 * Checks the table of moves against a second copy written by hand, then the JSON of snapshots, the
 * reading of a profile origin, the guard flags, the state event and the path check. The snapshot
 * tests set fields of a ConnectionRecord directly and read them back through the snapshot
 * functions, so they cover the way from record to page. Where the order of members matters, whole
 * texts are compared rather than single values.
 */
#include "connection/connection_state.h"

#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "connection/connection_steps.h"
#include "connection/connection_record.h"
#include "host/events.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;

// Builds the exact text of a refusal. "event" comes before "from" here although transition_state
// names them the other way round, and the comparison is by text, so the order counts.
std::string refusal_text(std::string_view from, std::string_view event) {
  return "{\"key\":\"native.invalidTransition\",\"values\":{\"event\":\"" + std::string(event) + "\",\"from\":\"" +
         std::string(from) + "\"}}";
}

TEST(TransitionState, FollowsTheContractForAllFiftySixPairs) {
  // Written out by hand instead of read from connection_transitions(), so a wrong edit of the
  // table shows up. A change of the contract has to be made in both places.
  const std::map<std::pair<S, E>, S> allowed = {
      {{S::kIdle, E::kStart}, S::kPreparing},
      {{S::kPreparing, E::kCoreSpawned}, S::kConnecting},
      {{S::kPreparing, E::kFail}, S::kFailed},
      {{S::kPreparing, E::kStop}, S::kDisconnecting},
      {{S::kConnecting, E::kCoreReady}, S::kConnected},
      {{S::kConnecting, E::kFail}, S::kFailed},
      {{S::kConnecting, E::kCoreExited}, S::kFailed},
      {{S::kConnecting, E::kStop}, S::kDisconnecting},
      {{S::kConnected, E::kCoreExited}, S::kReconnecting},
      {{S::kConnected, E::kStop}, S::kDisconnecting},
      {{S::kReconnecting, E::kCoreSpawned}, S::kConnecting},
      {{S::kReconnecting, E::kFail}, S::kFailed},
      {{S::kReconnecting, E::kStop}, S::kDisconnecting},
      {{S::kDisconnecting, E::kStopped}, S::kIdle},
      {{S::kDisconnecting, E::kFail}, S::kFailed},
      {{S::kFailed, E::kStart}, S::kPreparing},
      {{S::kFailed, E::kStop}, S::kIdle},
      {{S::kFailed, E::kRetry}, S::kReconnecting},
  };
  // Indexed by the enum's value and not taken from display_name, so a shifted row in the name
  // table makes a refusal's text differ.
  const char* state_display[] = {"Idle", "Preparing", "Connecting", "Connected", "Reconnecting", "Disconnecting",
                                 "Failed"};
  const char* event_display[] = {"Start", "CoreSpawned", "CoreReady", "CoreExited", "Stop", "Stopped", "Fail", "Retry"};
  int refused = 0;
  for (std::size_t s = 0; s < kConnectionStateCount; ++s) {
    for (std::size_t e = 0; e < kConnectionEventCount; ++e) {
      auto from = static_cast<S>(s);
      auto event = static_cast<E>(e);
      Result<S> next = transition_state(from, event);
      auto it = allowed.find({from, event});
      if (it != allowed.end()) {
        // ASSERT leaves the test on a refusal, before the next line reads a value that is not
        // there.
        ASSERT_TRUE(next) << state_display[s] << " + " << event_display[e];
        EXPECT_EQ(*next, it->second) << state_display[s] << " + " << event_display[e];
      } else {
        ASSERT_FALSE(next) << state_display[s] << " + " << event_display[e];
        EXPECT_EQ(next.error().text(), refusal_text(state_display[s], event_display[e]));
        ++refused;
      }
    }
  }
  // 7 states by 8 events make 56 pairs, and 18 are moves, so 38 must be refused. A pair entered
  // twice in the map above would collapse into one key and raise the count to 39.
  EXPECT_EQ(refused, 56 - 18);
}

class FakeHostedCore final : public HostedCore {
 public:
  // Answers each poll with success and an empty optional, so no exit is ever reported and no
  // process is needed.
  Result<std::optional<std::string>> poll_exit() override { return std::optional<std::string>(); }
};

void give_core(ConnectionRecord& record) { record.process.emplace(std::unique_ptr<HostedCore>(new FakeHostedCore)); }

TEST(ConnectionSnapshot, AFreshRecordShowsIdleSystemModeInTheSnapshotsMemberOrder) {
  ConnectionRecord record;
  // Compares the full text, so a member added to the snapshot, moved or left out instead of
  // written as null fails here.
  EXPECT_EQ(dump_json(connection_snapshot(record)),
            R"({"mode":"system","phase":"IDLE","message":"native.noSubscriptionImported","logs":[],)"
            R"("blocked":false,"guarded":false,"nodeUnanswered":false,"connectedMs":null,"selections":{},"carrier":null,"groups":{},"profile":null,"storedProfile":null,"restart":null,"failing":null,"lastGroups":null})");
}

TEST(ConnectionSnapshot, NamesTheProfileTheCoreRunsOnlyWhileOneRunsOrStarts) {
  ConnectionRecord record;
  // Stays set while the loops below change the state alone, so a null profile can come only from
  // the phase. The basis, 3, is missing from the expected object because the snapshot does not
  // write it.
  record.running_profile = RunningProfile{4, ProfileOrigin{3, "sub-2", "Paris 09"}};
  OrderedJson named = OrderedJson{{"revision", 4}, {"subscription", "sub-2"}, {"node", "Paris 09"}};
  for (ConnectionState state : {ConnectionState::kPreparing, ConnectionState::kConnecting, ConnectionState::kConnected,
                                ConnectionState::kReconnecting, ConnectionState::kDisconnecting}) {
    record.state = state;
    EXPECT_EQ(connection_snapshot(record)["profile"], named) << contract_name(state);
  }
  for (ConnectionState state : {ConnectionState::kIdle, ConnectionState::kFailed}) {
    record.state = state;
    EXPECT_TRUE(connection_snapshot(record)["profile"].is_null()) << contract_name(state);
  }
}

TEST(ProfileOrigin, ReadsWhatAPageSendsAndRefusesTheRest) {
  Result<ProfileOrigin> full = parse_profile_origin(Json{{"basis", 3}, {"subscription", "sub-1"}, {"node", "Tokyo 01"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ProfileOrigin{3, "sub-1", "Tokyo 01"}));
  EXPECT_EQ(*parse_profile_origin(Json::object()), ProfileOrigin{});
  // One value for each kind of refusal: not an object, a negative basis, a basis given as text, a
  // node that is no text, a node of 513 bytes, one over the limit, and an unknown member.
  for (const Json& bad : {Json::array(), Json{{"basis", -1}}, Json{{"basis", "3"}}, Json{{"node", 5}},
                          Json{{"node", std::string(kProfileOriginTextLimit + 1, 'n')}}, Json{{"extra", true}}}) {
    EXPECT_FALSE(parse_profile_origin(bad)) << bad.dump();
  }
}

TEST(StartupProgress, StageComesBeforeTheElapsedTime) {
  EXPECT_EQ(dump_json(startup_progress_payload("startup.verifying", 81)),
            R"({"stage":"startup.verifying","elapsedMs":81})");
}

TEST(ConnectionSnapshot, BlockedAndGuardedFollowTheGuardFlags) {
  // The first four flags are set on the record, the last two are what the snapshot must show. In
  // the rows, blocked needs blocked_traffic together with either no core or a pending switch.
  struct Case {
    bool blocked_traffic, switch_pending, has_core, armed;
    bool blocked, guarded;
  };
  const Case cases[] = {
      {true, false, true, false, false, false},  // guard on, core serving
      {true, false, false, false, true, false},  // guard on, no core
      {true, true, true, false, true, false},    // guard on, switch under way
      {true, false, true, true, false, true},
      {false, true, false, true, false, false},  // no guard: nothing whatever the rest
      {false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, since mark_guard_blocking may rewrite the message and the next
    // row must not start from that.
    ConnectionRecord record;
    record.traffic_blocked = c.blocked_traffic;
    record.switch_pending = c.switch_pending;
    record.tun_guard_armed = c.armed;
    if (c.has_core) give_core(record);
    record.message = "status.connected";
    ConnectionSnapshot snapshot = take_connection_snapshot(record);
    EXPECT_EQ(snapshot.blocked, c.blocked);
    EXPECT_EQ(snapshot.guarded, c.guarded);
    mark_guard_blocking(record);
    // When blocked, the earlier message is kept as the "error" value of the new one; otherwise it
    // must stay untouched.
    if (c.blocked) {
      EXPECT_EQ(record.message.text(), R"({"key":"native.tunGuardBlocking","values":{"error":"status.connected"}})");
    } else {
      EXPECT_EQ(record.message.text(), "status.connected");
    }
  }
}

TEST(ConnectionSnapshot, CarriesTheLogLinesAndIsEmittedAsTheStateEvent) {
  ConnectionRecord record;
  record.mode = ConnectionMode::kTun;
  record.state = S::kConnected;
  append_log(record, "first");
  append_log(record, "second");
  host::EventHub events;
  std::vector<std::pair<std::string, Json>> seen;
  // Registered before the emit, and the payload is copied into the list so it can be examined
  // after the callback returns.
  events.observe([&](const std::string& name, const Json& payload) { seen.emplace_back(name, payload); });
  emit_connection_state(events, record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "connection://state");
  EXPECT_EQ(seen[0].second["phase"], "CONNECTED");
  EXPECT_EQ(seen[0].second["mode"], "tun");
  ASSERT_EQ(seen[0].second["logs"].size(), 2u);
  // Only the end of the line is compared: append_log puts text of its own before the message, set
  // off by two spaces.
  EXPECT_TRUE(seen[0].second["logs"][0].get<std::string>().ends_with("  first"));
  EXPECT_TRUE(seen[0].second["logs"][1].get<std::string>().ends_with("  second"));
}

TEST(ExistingPath, KeepsOnlyPathsWhoseEntryExists) {
  test::TempDir dir;
  test::write_file(dir / "key.json", "{}");
  EXPECT_FALSE(existing_path(std::nullopt));
  EXPECT_FALSE(existing_path(dir / "missing.json"));
  EXPECT_EQ(existing_path(dir / "key.json"), dir / "key.json");
  // A directory counts as well, since the check asks for an entry and not for a regular file.
  EXPECT_EQ(existing_path(dir.path()), dir.path());
}

}  // namespace
}  // namespace qm
