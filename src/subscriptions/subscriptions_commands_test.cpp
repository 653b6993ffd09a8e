#include "subscriptions/subscriptions_commands.h"

#include <string>

#include <gtest/gtest.h>

#include "base/log_buffer.h"
#include "host/state_store.h"
#include "sidecar/conversion.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

// The stand-in sidecars' knob and record files, pointed to by the
// environment for the length of one test.
class SidecarCommandTest : public testing::Test {
 protected:
  SidecarCommandTest()
      : converter_knobs_("QUENMOOR_CONVERTER_BEHAVIOUR", (dir_.path() / "converter.json").string()),
        converter_record_("QUENMOOR_CONVERTER_RECORD", (dir_.path() / "converter.jsonl").string()),
        core_knobs_("QUENMOOR_CORE_BEHAVIOUR", (dir_.path() / "core.json").string()),
        core_record_("QUENMOOR_CORE_RECORD", (dir_.path() / "core.jsonl").string()) {
    converter_knobs("{}");
    test::write_file(dir_.path() / "core.json", "{}");
  }

  void converter_knobs(std::string_view json) { test::write_file(dir_.path() / "converter.json", json); }

  test::TempDir dir_;
  test::ScopedEnv converter_knobs_;
  test::ScopedEnv converter_record_;
  test::ScopedEnv core_knobs_;
  test::ScopedEnv core_record_;
};

constexpr const char* kAccepted = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

TEST_F(SidecarCommandTest, ConvertCommandAnswersTheTextAndRefusesAMissingArgument) {
  converter_knobs(R"({"stdout_text":"[{\"tag\":\"a\"}]"})");
  host::Invoke call;
  call.cmd = "convert_subscription";
  call.args = Json{{"raw", "anything"}};
  Result<Json> answer = convert_subscription(call);
  if (answer) {
    EXPECT_EQ(*answer, Json(R"({"outbounds":[{"tag":"a"}]})"));
  } else {
    // Built without the converter beside the test program.
    EXPECT_NE(answer.error().key.find("native.sidecarMissing"), std::string::npos) << answer.error().key;
  }
  host::Invoke bare;
  bare.cmd = "convert_subscription";
  EXPECT_FALSE(convert_subscription(bare).has_value());
}

TEST_F(SidecarCommandTest, ValidateCommandAnswersNullOrTheCheckText) {
  host::Invoke call;
  call.cmd = "validate_subscription";
  call.args = Json{{"config", kAccepted}};
  Result<Json> accepted = validate_subscription(call);
  if (!accepted) {
    // Built without the core beside the test program.
    EXPECT_NE(accepted.error().key.find("native.sidecarMissing"), std::string::npos) << accepted.error().key;
    return;
  }
  EXPECT_TRUE(accepted->is_null());
  call.args = Json{{"config", "[]"}};
  Result<Json> refused = validate_subscription(call);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().key, "native.configNotObject");
}

// A node's tag is a name the pages, the tray and the controller's addresses
// carry: a control character anywhere in it refuses the profile before the
// core is asked, whether the node is an outbound or an endpoint. Other
// characters, flags and CJK among them, pass to the core.
TEST_F(SidecarCommandTest, ValidateCommandRefusesATagHoldingAControlCharacter) {
  auto validate = [](const Json& profile) {
    host::Invoke call;
    call.cmd = "validate_subscription";
    call.args = Json{{"config", dump_json(profile)}};
    return validate_subscription_with(call,
                                      [](std::string_view text) { return check_core_config(test::core_path(), text); });
  };
  auto outbound = [](std::string tag) { return Json{{"outbounds", {{{"type", "direct"}, {"tag", tag}}}}}; };
  const Json refused[] = {
      outbound(std::string("HK\0" "01", 5)),
      outbound("HK\n01"),
      outbound("HK\t01"),
      outbound("HK\x1f" "01"),
      outbound("HK\x7f" "01"),
      outbound("HK\u0085" "01"),
      Json{{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
           {"endpoints", {{{"type", "wireguard"}, {"tag", std::string("wg\0", 3)}}}}},
  };
  for (const Json& profile : refused) {
    Result<Json> answer = validate(profile);
    ASSERT_FALSE(answer.has_value()) << dump_json(profile);
    EXPECT_EQ(answer.error().key, "error.subscriptionBadTags") << dump_json(profile);
  }
  Result<Json> accepted = validate(outbound("\U0001F1EF\U0001F1F5 東京 01 · «x»"));
  EXPECT_TRUE(accepted.has_value()) << accepted.error().describe();
}

// A refused import leaves its reason in the recent log: the core's first
// error line, or the guard's refusal, as the page showed it.
TEST_F(SidecarCommandTest, ValidateCommandLogsWhyTheImportWasRefused) {
  auto logs = std::make_shared<LogBuffer>();
  auto state = std::make_shared<host::StateStore>();
  state->manage<LogBuffer>(logs);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"outbounds":[{"type":"clash-url-test","tag":"g","outbounds":["direct"],"server":"x.example"},)"
       R"({"type":"direct","tag":"direct"}]})",
       R"({"key":"native.coreRefusedConfig","values":{"reason":{"literal":)"
       R"("outbounds[0].server: unknown field"}}})"},
      {R"({"endpoints":[{"type":"wireguard","tag":"wg","listen_port":51820}]})",
       R"({"key":"native.configForbiddenListener","values":{"option":"listen_port"}})"},
  };
  for (const auto& [config, refusal] : cases) {
    host::Invoke call;
    call.cmd = "validate_subscription";
    call.args = Json{{"config", config}};
    call.state = state;
    Result<Json> answer =
        validate_subscription_with(call, [](std::string_view text) { return check_core_config(test::core_path(), text); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), refusal);
    ASSERT_FALSE(logs->lines().empty());
    EXPECT_TRUE(logs->lines().back().ends_with("  " + std::string(refusal))) << logs->lines().back();
  }
}

}  // namespace
}  // namespace qm
