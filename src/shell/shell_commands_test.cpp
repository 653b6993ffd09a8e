/*
 * Drives the client-setting commands directly as functions, with no window or page: each test
 * loads a store from a file in its own directory, wraps it with revision counters in an invoke,
 * and checks the JSON answer or the error. Stored values are read back through the get command, so
 * a refused write is shown to have left the setting alone. The store is shared across the calls of
 * a test, while the counters are shared only where a test passes them in. Entries set aside are
 * checked through the copy beside the settings file.
 */
#include "shell/shell_commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_keys.h"
#include "host/state_revisions.h"
#include "host/state_store.h"
#include "platform/set_aside.h"
#include "settings/settings_store.h"
#include "testing/private_tmpfs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

// The default argument is evaluated anew at each call, so a caller that passes no counters starts
// from zero every time; pass the same pointer to see counts grow across calls.
host::Invoke call_with(std::shared_ptr<SettingsStore> store, std::string cmd, Json args,
                       std::shared_ptr<host::StateRevisions> revisions = std::make_shared<host::StateRevisions>()) {
  auto state = std::make_shared<host::StateStore>();
  // A null store is left unregistered, so the handler meets a state without settings; the last
  // case of ArgumentAndStateFailures depends on this.
  if (store) state->manage<SettingsStore>(std::move(store));
  state->manage(std::move(revisions));
  host::Invoke call;
  call.cmd = std::move(cmd);
  call.args = std::move(args);
  call.state = state;
  return call;
}

TEST(SettingsCommands, SetThenGetRoundTrip) {
  TempDir tmp;
  auto store = load_settings_store(tmp / "s.json");
  host::Invoke set = call_with(store, "set_client_setting", {{"key", "mainWindow"}, {"value", {{"w", 800}}}});
  Result<Json> set_answer = set_client_setting(set);
  ASSERT_TRUE(set_answer.has_value());
  // The whole object is compared: the first write on fresh counters answers 1, and with nothing
  // set aside the answer has no "setAside" member.
  EXPECT_EQ(*set_answer, (Json{{"revision", 1}}));

  host::Invoke get = call_with(store, "get_client_setting", {{"key", "mainWindow"}});
  EXPECT_EQ(get_client_setting(get).value(), Json({{"w", 800}}));
  // A key that was never stored is no error: the answer succeeds and holds null.
  host::Invoke absent = call_with(store, "get_client_setting", {{"key", "session"}});
  EXPECT_TRUE(get_client_setting(absent).value().is_null());
}

// Entries the page could not use leave a stored list only after they are
// in the copy beside the settings file; the answer names the copy.
TEST(SettingsCommands, EntriesLeftOutAreKeptBeforeTheListIsWritten) {
  TempDir tmp;
  auto store = load_settings_store(tmp / "s.json");
  Json broken = {{"id", "b"}, {"name", 7}};
  host::Invoke set = call_with(store, "set_client_setting",
                               {{"key", "customRuleSets"}, {"value", Json::array({{{"id", "a"}}})},
                                {"setAside", Json::array({broken})}});
  Result<Json> answer = set_client_setting(set);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(*answer, (Json{{"revision", 1}, {"setAside", {{"count", 1}, {"file", (tmp / "s.dropped.json").string()}}}}));
  Result<std::vector<Json>> kept = read_set_aside(tmp / "s.json");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  // The copy wraps each entry, with the original unchanged under "record", wrong-typed name
  // included.
  EXPECT_EQ(kept->front()["record"], broken);

  host::Invoke get = call_with(store, "get_client_setting", {{"key", "customRuleSets"}});
  EXPECT_EQ(get_client_setting(get).value(), Json::array({{{"id", "a"}}}));
}

// A disk that fills up between the kept copy and the settings file: the
// setting stays as it was, and the refusal says the entries left out are
// kept, naming the copy by its file name.
TEST(SettingsOnAFullDisk, ARefusedSettingSaysWhereItsEntriesAreKept) {
  QM_IN_PRIVATE_TMPFS("1m", dir);
  auto store = load_settings_store(dir / "s.json");
  Json broken = {{"id", "b"}, {"name", 7}};
  // The sizes decide which write fails: the small broken entry fits in the 16 KiB left free below,
  // the 96 KiB rule text cannot.
  Json large = Json::array({{{"id", "a"}, {"rules", std::string(96 * 1024, 'r')}}});
  // Filled only after the store is loaded, so the shortage meets the set command and not the
  // loading.
  test::fill_leaving(dir, 16 * 1024);
  host::Invoke set = call_with(store, "set_client_setting",
                               {{"key", "customRuleSets"}, {"value", large}, {"setAside", Json::array({broken})}});
  Result<Json> answer = set_client_setting(set);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            Error(std::string(keys::kSaveRefusedAfterSetAside), {},
                  {{"reason", keys::kDiskFull}, {"count", 1}, {"file", Json{{"literal", "s.dropped.json"}}}})
                .text());
  EXPECT_EQ(read_set_aside(dir / "s.json")->size(), 1u);
  host::Invoke get = call_with(store, "get_client_setting", {{"key", "customRuleSets"}});
  EXPECT_TRUE(get_client_setting(get).value().is_null());
}

// The expected errors are compared as exact text, so the member order inside the JSON counts. A
// missing argument is told apart from one of the wrong type, and an error without values is the
// bare key.
TEST(SettingsCommands, ArgumentAndStateFailures) {
  TempDir tmp;
  auto store = load_settings_store(tmp / "s.json");
  struct Case {
    std::shared_ptr<SettingsStore> store;
    const char* cmd;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {store, "set_client_setting", {{"key", "session"}},
       R"({"key":"native.argumentMissing","values":{"name":{"literal":"value"}}})"},
      {store, "get_client_setting", Json::object(), R"({"key":"native.argumentMissing","values":{"name":{"literal":"key"}}})"},
      {store, "get_client_setting", {{"key", 5}},
       R"({"key":"native.argumentInvalid","values":{"expected":"native.argumentKindText","name":{"literal":"key"}}})"},
      {nullptr, "get_client_setting", {{"key", "session"}}, "native.commandFailed"},
  };
  for (const Case& c : cases) {
    host::Invoke call = call_with(c.store, c.cmd, c.args);
    // The handler is picked here by hand; the name inside the invoke does not route the call.
    Result<Json> answer = std::string(c.cmd) == "set_client_setting" ? set_client_setting(call) : get_client_setting(call);
    ASSERT_FALSE(answer.has_value()) << c.args.dump();
    EXPECT_EQ(answer.error().text(), c.error);
  }
  // Neither loading the store nor a refused call may create the settings file.
  EXPECT_FALSE(std::filesystem::exists(tmp / "s.json"));
}

TEST(SettingsCommands, EachSetCountsOnTheDocumentItBelongsToAndAStaleOneIsRefused) {
  TempDir tmp;
  auto store = load_settings_store(tmp / "s.json");
  auto revisions = std::make_shared<host::StateRevisions>();
  // All calls share one set of counters. Without a basis the argument is left out altogether, and
  // such a write is accepted whatever the count.
  auto set = [&](const char* key, Json value, std::optional<std::uint64_t> basis = std::nullopt) {
    Json args = {{"key", key}, {"value", std::move(value)}};
    if (basis) args["basis"] = *basis;
    host::Invoke call = call_with(store, "set_client_setting", std::move(args), revisions);
    return set_client_setting(call);
  };
  ASSERT_TRUE(set("locale", "de"));
  ASSERT_TRUE(set("customRuleSets", Json::array()));
  ASSERT_TRUE(set("activeSubscriptionId", "a"));
  host::Invoke read = call_with(store, "state_revisions", Json::object(), revisions);
  // Each of the three writes raised a different counter: "locale" settings, "customRuleSets"
  // ruleSets, "activeSubscriptionId" subscriptions. The other two stay at 0.
  EXPECT_EQ(state_revisions(read).value(),
            (Json{{"subscriptions", 1}, {"profile", 0}, {"settings", 1}, {"ruleSets", 1}, {"network", 0}}));

  // A page that showed the rule sets before another page saved them.
  Result<Json> behind = set("customRuleSets", Json::array({{{"id", "mine"}}}), 0);
  // Basis 0 is behind the rule sets' count of 1, so the write is refused.
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().key, "native.stateChanged");
  host::Invoke get = call_with(store, "get_client_setting", {{"key", "customRuleSets"}}, revisions);
  // Still the empty list from the first write: the refused "mine" entry never reached the store.
  EXPECT_EQ(get_client_setting(get).value(), Json::array());
  // Basis 1 matches the current count, which also shows that the refusal did not raise it; the
  // accepted write makes it 2.
  EXPECT_EQ(set("customRuleSets", Json::array(), 1).value(), (Json{{"revision", 2}}));

  Result<Json> unknown = set("notAKey", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().key, "native.settingsKeyInvalid");
  EXPECT_EQ(revisions->current(host::StateDocument::kSettings), 1u) << "a refused key counts nothing";
}

}  // namespace
}  // namespace qm
