#include "shell/shell_commands.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/state_store.h"
#include "settings/settings_store.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

host::Invoke call_with(std::shared_ptr<SettingsStore> store, std::string cmd, Json args) {
  auto state = std::make_shared<host::StateStore>();
  if (store) state->manage<SettingsStore>(std::move(store));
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
  EXPECT_TRUE(set_answer->is_null());

  host::Invoke get = call_with(store, "get_client_setting", {{"key", "mainWindow"}});
  EXPECT_EQ(get_client_setting(get).value(), Json({{"w", 800}}));
  host::Invoke absent = call_with(store, "get_client_setting", {{"key", "session"}});
  EXPECT_TRUE(get_client_setting(absent).value().is_null());
}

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
       "command set_client_setting missing required key value"},
      {store, "get_client_setting", Json::object(), "command get_client_setting missing required key key"},
      {store, "get_client_setting", {{"key", 5}},
       "invalid args `key` for command `get_client_setting`: invalid type: integer `5`, expected a string"},
      {nullptr, "get_client_setting", {{"key", "session"}}, "native.commandFailed"},
  };
  for (const Case& c : cases) {
    host::Invoke call = call_with(c.store, c.cmd, c.args);
    Result<Json> answer = std::string(c.cmd) == "set_client_setting" ? set_client_setting(call) : get_client_setting(call);
    ASSERT_FALSE(answer.has_value()) << c.args.dump();
    EXPECT_EQ(answer.error().key, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "s.json"));
}

}  // namespace
}  // namespace qm
