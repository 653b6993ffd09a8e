/*
 * Covers the rules for names, expressions and maps first, then the profile rewrite, and last whole
 * changes against real files in a temporary folder. IdleClient joins a record, a settings store
 * and a profile without any core or controller client, so its tests reach every step before the
 * push. The final test goes through the registered command to see how calls wait for a busy
 * connection.
 */
#include "traffic/app_policies.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "host/state_store.h"
#include "testing/command_runner.h"
#include "testing/connection_fixture.h"
#include "testing/temp_dir.h"
#include "traffic/traffic_commands.h"

namespace qm::traffic {
namespace {

TEST(AppPolicies, ApplicationNamesAreFileNamesOfAtMost256Characters) {
  // The accented name sits exactly on the limit: 257 bytes, but 256 characters.
  for (std::string name : {std::string("curl"), std::string("Chrome.EXE"), std::string(256, 'a'),
                           std::string("\xC3\xA9") + std::string(255, 'b'), std::string("a b (1)")}) {
    EXPECT_TRUE(is_valid_app_path(name)) << name;
  }
  // One name for each ground of refusal: empty, too long, both separators, control characters of
  // one and two bytes, and a lead byte without its continuation.
  for (std::string name : {std::string(), std::string(257, 'a'), std::string("a/b"), std::string("a\\b"),
                           std::string("a\tb"), std::string("a\x7f"), std::string("a\xC2\x85"),
                           std::string("\xC3\x28")}) {
    EXPECT_FALSE(is_valid_app_path(name)) << name;
  }
}

TEST(AppPolicies, ExpressionsMatchTheLastPathComponent) {
  EXPECT_EQ(app_path_regex("Chrome.EXE"), R"((?i)(?:^|[\\/])Chrome\.EXE$)");
  EXPECT_EQ(app_path_regex("a+b"), R"((?:^|/)a\+b(?:\.app/|$))");
  EXPECT_EQ(app_path_regex("x.Exe"), R"((?i)(?:^|[\\/])x\.Exe$)");
  // The trailing space makes the last four characters "exe ", so the name is treated as one
  // without the ending.
  EXPECT_EQ(app_path_regex("x.exe "), R"((?:^|/)x\.exe (?:\.app/|$))");
  EXPECT_EQ(app_path_regex(".*+?^${}()|[]\\"), R"((?:^|/)\.\*\+\?\^\$\{\}\(\)\|\[\]\\(?:\.app/|$))");
}

TEST(AppPolicies, TheMapIsLimitedInEntriesNamesValuesAndText) {
  AppPolicyMap map;
  for (int i = 0; i < 1024; ++i) map["app" + std::to_string(i)] = "proxy";
  EXPECT_TRUE(validate_app_policies(map));
  map["one-more"] = "proxy";
  EXPECT_FALSE(validate_app_policies(map));
  EXPECT_FALSE(validate_app_policies({{"curl", "Direct"}}));
  EXPECT_FALSE(validate_app_policies({{"curl", "inherit"}}));
  AppPolicyMap long_names;
  // Names of 251 to 254 characters and exactly 1024 entries pass the other limits; the text comes
  // to about 270,000 bytes, over 262,144.
  for (int i = 0; i < 1024; ++i) long_names[std::to_string(i) + std::string(250, 'n')] = "block";
  EXPECT_FALSE(validate_app_policies(long_names)) << "over 256 KiB of text";
}

TEST(AppPolicies, RulesGoInFrontSortedCompactAndNeverPileUp) {
  // Of these four rules only the first has the form the rewrite makes; the other three resemble it
  // or have nothing to do with it, and must stay.
  std::string profile = R"({"route": {"final": "select", "rules": [
      {"inbound": ["quenmoor-app-block"], "action": "reject"},
      {"port": 53, "outbound": "dns"},
      {"inbound": "quenmoor-app-proxy", "outbound": "x"},
      {"inbound": ["quenmoor-app-direct", "other"], "outbound": "y"}]}, "b": 1, "a": {"z": 1, "y": 2}})";
  AppPolicyMap map{{"curl", "direct"}, {"Game.exe", "block"}, {"wget", "direct"}};
  Result<std::string> once = build_app_policy_rules(profile, map);
  ASSERT_TRUE(once) << once.error().describe();
  Result<std::string> twice = build_app_policy_rules(*once, map);
  EXPECT_EQ(*twice, *once) << "earlier application rules are replaced, not kept";
  EXPECT_EQ(once->find(' '), std::string::npos);
  EXPECT_TRUE(once->starts_with(R"({"a":{"y":2,"z":1},"b":1,"route":{"final":"select","rules":[)"));
  Json rules = parse_json_strict(*once)->at("route").at("rules");
  // Three new rules plus the three kept ones.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0].dump(), R"({"action":"reject","inbound":["quenmoor-app-block"],"process_path_regex":["(?i)(?:^|[\\\\/])Game\\.exe$","^$"]})");
  // Nobody chose "proxy", so only the filler expression is left.
  EXPECT_EQ(rules[1]["process_path_regex"], Json::array({"^$"}));
  EXPECT_EQ(rules[1]["outbound"], "select");
  // One expression each for curl and wget, plus the filler.
  EXPECT_EQ(rules[2]["process_path_regex"].size(), 3u);
  EXPECT_EQ(rules[3]["port"], 53);
  EXPECT_EQ(rules[4]["inbound"], "quenmoor-app-proxy") << "a plain text inbound is the user's rule";
  EXPECT_EQ(rules[5]["outbound"], "y");

  EXPECT_EQ(build_app_policy_rules(R"({"route":[]})", map).error().key, "native.appPolicyInvalid");
  EXPECT_EQ(build_app_policy_rules(R"({"x":1})", map).error().key, "native.appPolicyInvalid");
  EXPECT_EQ(build_app_policy_rules("{", map).error().key, "native.jsonInvalid");
  EXPECT_TRUE(build_app_policy_rules(R"({"route":{"rules":"odd"}})", map)) << "rules of another type are replaced";
}

// An IDLE record with a profile, and a settings store, in a fresh folder.
struct IdleClient {
  IdleClient() {
    test::write_file(dir / "config.json", R"({"route":{"final":"select"}})");
    record->lock()->profile_path = dir / "config.json";
    deps.store = store.get();
  }
  Result<AppPolicyResult> set(const std::string& app, const std::string& policy) {
    // The hold ends with this call, so a test can lock the record again between two changes.
    ConnectionHold hold = hold_connection(*record);
    return apply_app_policies(hold, deps, app, policy);
  }
  // The star unwraps the Result; the optional inside stays empty while the setting was never
  // written.
  std::optional<Json> setting() { return *settings_store_get(*store, "appPolicies"); }

  // Declared first because the store's initialiser uses it, which also makes it the last member
  // destroyed.
  test::TempDir dir;
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<SettingsStore> store = load_settings_store(dir / "settings.json");
  PolicyDeps deps;
};

TEST(AppPolicies, WhileIdleTheSettingAndTheProfileChangeAndNothingIsPushed) {
  IdleClient c;
  Result<AppPolicyResult> inherited = c.set("curl", "inherit");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(app_policy_result_json(*inherited), Json::parse(R"({"policies":{},"applied":false,"closed":0})"));
  EXPECT_NE(test::read_file(c.dir / "config.json").find("quenmoor-app-direct"), std::string::npos)
      << "the profile is rewritten even for inherit";
  ASSERT_TRUE(c.set("curl", "block"));
  EXPECT_EQ(c.setting(), Json({{"curl", "block"}}));
  ASSERT_TRUE(c.set("curl", "inherit"));
  EXPECT_EQ(c.setting(), Json::object());
  // The three fail on the policy's case, an empty name and a separator in the name.
  for (const auto& [app, policy] : {std::pair{"curl", "Direct"}, {"", "direct"}, {"a/b", "direct"}}) {
    EXPECT_EQ(c.set(app, policy).error().key, "native.appPolicyInvalid") << app << " " << policy;
  }
}

TEST(AppPolicies, RefusalsLeaveTheSettingAndTheProfileAsTheyWere) {
  IdleClient c;
  c.record->lock()->state = ConnectionState::kConnecting;
  EXPECT_EQ(c.set("curl", "direct").error().key, "native.connectionBusy");
  c.record->lock()->state = ConnectionState::kConnected;
  EXPECT_EQ(c.set("curl", "direct").error().key, "native.notConnected") << "CONNECTED without a controller";
  // A failed connection accepts changes like an idle one, so the calls below get past the state
  // check and reach the stored setting.
  c.record->lock()->state = ConnectionState::kFailed;

  ASSERT_TRUE(settings_store_set(*c.store, "appPolicies", Json::array()));
  EXPECT_EQ(c.set("curl", "direct").error().key, "native.appPolicyInvalid");
  // The bad entry belongs to curl, yet a change for wget is refused, because the whole stored map
  // is read first.
  ASSERT_TRUE(settings_store_set(*c.store, "appPolicies", Json{{"curl", 1}}));
  EXPECT_EQ(c.set("wget", "direct").error().key, "native.appPolicyInvalid");

  Json full = Json::object();
  for (int i = 0; i < 1024; ++i) full["app" + std::to_string(i)] = "proxy";
  ASSERT_TRUE(settings_store_set(*c.store, "appPolicies", full));
  // This would be entry 1025. Replacing app7 keeps the count at 1024 and removing app8 lowers it,
  // so both calls below pass.
  EXPECT_EQ(c.set("new-app", "direct").error().key, "native.appPolicyInvalid");
  EXPECT_TRUE(c.set("app7", "direct")) << "a stored entry can still change";
  EXPECT_TRUE(c.set("app8", "inherit"));

  // Null counts as an empty map, which leaves the profile as the only reason for the next
  // refusals.
  ASSERT_TRUE(settings_store_set(*c.store, "appPolicies", nullptr));
  // One byte over 8 MiB.
  test::write_file(c.dir / "config.json", std::string(8'388'609, ' '));
  EXPECT_EQ(c.set("curl", "direct").error().key, "native.appPolicyInvalid");
  test::write_file(c.dir / "config.json", R"({"no":"route"})");
  EXPECT_EQ(c.set("curl", "direct").error().key, "native.appPolicyInvalid");
  // The profile is rebuilt before the setting is saved, so its refusal leaves the null in place.
  EXPECT_EQ(c.setting(), Json(nullptr));
  EXPECT_EQ(test::read_file(c.dir / "config.json"), R"({"no":"route"})");
}

TEST(AppPolicies, TheCommandWaitsForTheCoreLockWithoutAPoolThread) {
  test::TempDir dir;
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);
  state->manage(load_settings_store(dir / "settings.json"));
  // With a single thread, one call blocking on the lock there would be enough to keep the probe
  // from running.
  test::CommandRunner runner(state, 1);  // ONE blocking thread
  register_traffic_commands(runner.table());
  runner.table().add_blocking("blocking_probe", [](host::Invoke&) -> Result<Json> { return Json("free"); });

  // Held in an optional so that reset() can release the lock in the middle of the test.
  std::optional<test::HeldLock> connect(std::in_place, *record);
  std::vector<std::shared_ptr<test::CallAnswers>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(runner.start("set_application_policy", {{"app", "curl"}, {"policy", "direct"}}));
  // Without this wait the probe could run before the calls reached the lock, and its answer would
  // prove nothing.
  ASSERT_TRUE(test::wait_for_waiters(*record, waiting.size())) << "every call queues for the lock";
  EXPECT_EQ(runner.run("blocking_probe", Json::object(), std::chrono::seconds(10)), Json("free"));
  for (const auto& call : waiting) EXPECT_FALSE(call->answered());
  connect.reset();
  for (const auto& call : waiting) EXPECT_TRUE(call->wait().has_value()) << "each answers once the lock is free";
}

}  // namespace
}  // namespace qm::traffic
