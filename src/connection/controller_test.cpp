// Controller options in the profile (byte order kept), the endpoint
// reservation and the two accessors over the connection record's states.

#include "connection/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace qm {
namespace {

// Fixed values, so that the written profile can be compared as exact text.
const ControllerAccess kAccess{9090, std::string(64, 'a')};

struct OptionsCase {
  const char* name;
  const char* profile;
  bool tun;              // the connect flow skips the rule cache in TUN mode
  const char* expected;  // the written profile, compact, exactly
};

void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }

// Repeats the port and secret of kAccess by hand; change them together.
std::string generated_clash_api() {
  return R"("clash_api":{"external_controller":"127.0.0.1:9090","secret":")" + std::string(64, 'a') + R"("})";
}

class ControllerOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ControllerOptionsTest, WritesTheMembersInByteOrder) {
  const OptionsCase& c = GetParam();
  auto parsed = parse_json_strict(c.profile);
  ASSERT_TRUE(parsed);
  Json config = *parsed;
  set_controller_options(kAccess, config);
  if (!c.tun) {
    // Runs second because set_controller_options would drop the cache_file written here.
    ASSERT_TRUE(enable_rule_cache(config, "/data/quenmoor"));
  }
  // EXP and CLASH in the expected texts stand for the generated members.
  std::string expected = c.expected;
  // EXP goes first because its replacement brings in the CLASH that the next step looks for. The
  // closing brace of `experimental` is in the case's own text: `{EXP},"route":…` becomes
  // `{"experimental":{CLASH},"route":…`. The case with remote sets spells the object out instead,
  // since cache_file sorts ahead of clash_api.
  if (std::size_t at = expected.find("EXP"); at != std::string::npos) {
    expected.replace(at, 3, R"("experimental":{CLASH)");
  }
  // Each expected text must hold CLASH, directly or through EXP: replace() throws when find()
  // comes back with npos.
  expected.replace(expected.find("CLASH"), 5, generated_clash_api());
  EXPECT_EQ(dump_json(config), expected);
}

// Members are sorted by byte value, so "Z" stands before "a" in the first case. The other cases
// cover a route of the wrong type, the loss of an old `experimental`, rule sets that need no
// cache, several remote sets sharing one file, and TUN mode, where the remote set alone must not
// bring in a cache.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ControllerOptionsTest,
    ::testing::Values(
        OptionsCase{"no_route", R"({"log":{"level":"info"},"Z":1,"a":2})", false,
                    R"({"Z":1,"a":2,EXP},"log":{"level":"info"},"route":{"find_process":true}})"},
        OptionsCase{"route_is_a_string", R"({"route":"x"})", false, R"({EXP},"route":{"find_process":true}})"},
        OptionsCase{"old_experimental_dropped",
                    R"({"experimental":{"cache_file":{"enabled":false},"v2ray_api":{}},"route":{"final":"b","find_process":false}})",
                    false, R"({EXP},"route":{"final":"b","find_process":true}})"},
        OptionsCase{"local_and_inline_sets_only",
                    R"({"route":{"rule_set":[{"type":"local"},{"type":"inline"}]}})", false,
                    R"({EXP},"route":{"find_process":true,"rule_set":[{"type":"local"},{"type":"inline"}]}})"},
        OptionsCase{"two_remote_sets_one_cache",
                    R"({"route":{"rule_set":[{"type":"inline"},{"type":"remote","tag":"a"},{"type":"remote","tag":"b"}]}})",
                    false,
                    R"({"experimental":{"cache_file":{"enabled":true,"path":"/data/quenmoor/rule-cache.db","store_dns":false,"store_fakeip":false},CLASH},"route":{"find_process":true,"rule_set":[{"type":"inline"},{"tag":"a","type":"remote"},{"tag":"b","type":"remote"}]}})"},
        OptionsCase{"tun_mode_no_cache", R"({"route":{"rule_set":[{"type":"remote"}]}})", true,
                    R"({EXP},"route":{"find_process":true,"rule_set":[{"type":"remote"}]}})"}));

TEST(ControllerOptions, RuleCachePathMustBeText) {
  Json config = {{"route", {{"rule_set", Json::array({{{"type", "remote"}}})}}}};
  // The bytes FF and FE never occur in UTF-8, so the strict dump must refuse this path.
  Status enabled = enable_rule_cache(config, std::filesystem::path("/data/\xFF\xFE"));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().key, "native.cachePathInvalid");
  // set_controller_options was not called here, so an `experimental` member could only come from
  // the failed call.
  EXPECT_FALSE(config.contains("experimental"));
}

TEST(ControllerEndpoint, FreshSecretAndLoopbackPortEachTime) {
  std::set<std::string> secrets;
  for (int i = 0; i < 3; ++i) {
    Result<ControllerAccess> access = reserve_controller_endpoint();
    ASSERT_TRUE(access) << access.error().key;
    // Ports are not compared between rounds, because a released one may be picked again; only the
    // secrets have to differ.
    EXPECT_NE(access->port, 0);
    ASSERT_EQ(access->secret.size(), 64u);
    EXPECT_EQ(access->secret.find_first_not_of("0123456789abcdef"), std::string::npos) << access->secret;
    secrets.insert(access->secret);
  }
  EXPECT_EQ(secrets.size(), 3u);
}

// One state of the record with the answer of both accessors, which differ on purpose: without a
// core, or during a switch or a transition, one may give what the other withholds.
struct AccessCase {
  const char* name;
  ConnectionState state;
  bool controller;
  bool core_present;
  bool switch_pending;
  const char* require;   // error key, "none" (no access) or "access"
  const char* snapshot;  // error key, "none" or "access"
};

// Folds an answer into one word for the table. The port is checked on each success, with or
// without an access; no test here sets it, so 2080 is what a fresh record publishes.
std::string describe(const Result<NodeControllerAccess>& r) {
  if (!r) return r.error().key;
  EXPECT_EQ(r->proxy_port, 2080);
  return r->access ? "access" : "none";
}
// Two layers: the outer result tells an error from an answer, the inner optional whether there is
// an access.
std::string describe(const Result<std::optional<ControllerAccess>>& r) {
  if (!r) return r.error().key;
  return *r ? "access" : "none";
}

TEST(ControllerAccessors, AnswerByConnectionState) {
  const AccessCase cases[] = {
      {"idle", ConnectionState::kIdle, false, false, false, "none", "none"},
      {"failed with stale access", ConnectionState::kFailed, true, false, false, "none", "none"},
      {"connected", ConnectionState::kConnected, true, true, false, "access", "access"},
      {"connected without access", ConnectionState::kConnected, false, true, false, "native.localProxyUnavailable",
       "none"},
      {"connected without core", ConnectionState::kConnected, true, false, false, "access", "none"},
      {"connecting", ConnectionState::kConnecting, true, true, false, "native.connectionStateBusy", "none"},
      {"reconnecting", ConnectionState::kReconnecting, true, false, false, "native.connectionStateBusy", "none"},
      {"switch pending", ConnectionState::kConnected, true, true, true, "native.connectionStateBusy", "access"},
  };
  for (const AccessCase& c : cases) {
    ConnectionRecordLock record;
    {
      // The block ends before the accessors are called because the view is published when the lock
      // is let go; inside it they would still see the old state.
      LockedConnectionRecord g = record.lock();
      g->state = c.state;
      if (c.controller) g->controller = kAccess;
      // A null core is enough: what counts here is that the slot is filled, not what it holds.
      if (c.core_present) g->process.emplace(std::unique_ptr<HostedCore>());
      g->switch_pending = c.switch_pending;
    }
    // The temporary lock is gone after this statement while the reference stays in use, so
    // `record` has to outlive `board`.
    const PublishedConnection& board = *record.lock()->published;
    EXPECT_EQ(describe(require_controller_access(board)), c.require) << c.name;
    EXPECT_EQ(describe(snapshot_controller_access(board)), c.snapshot) << c.name;
  }
}

TEST(ControllerAccessors, NeverWaitForAHolderAndReportAPoisonedRecord) {
  ConnectionRecordLock record;
  {
    LockedConnectionRecord g = record.lock();
    g->state = ConnectionState::kConnected;
    g->controller = kAccess;
    g->process.emplace(std::unique_ptr<HostedCore>());
  }
  const PublishedConnection& board = *record.lock()->published;
  {
    LockedConnectionRecord held = record.lock();  // a connect, a stop or another reader
    // Asked from a second thread while this one keeps the lock. An accessor that took the lock
    // would never return, and the join below would hang instead of reporting a failed expectation.
    std::thread other([&] {
      EXPECT_EQ(describe(require_controller_access(board)), "access");
      EXPECT_EQ(describe(snapshot_controller_access(board)), "access");
    });
    other.join();
  }
  try {
    LockedConnectionRecord g = record.lock();
    // Leaving the scope by an exception while the lock is held is what poisons the record.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(record.is_poisoned());
  // State, access and core are still those of a live connection, which answered "access" above, so
  // the poison flag alone turns both answers into busy.
  EXPECT_EQ(describe(require_controller_access(board)), "native.connectionStateBusy");
  EXPECT_EQ(describe(snapshot_controller_access(board)), "native.connectionStateBusy");
}

}  // namespace
}  // namespace qm
