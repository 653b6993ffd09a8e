#include "sidecar/conversion.h"

#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "testing/programs.h"
#include "testing/sidecar_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// A scratch directory with the stand-ins' knob and record files pointed to
// by the environment for the length of one test.
class SidecarFixture : public testing::Test {
 protected:
  // The environment variables name files in this test's own directory, so records of one test do
  // not show up in the counts of another.
  SidecarFixture()
      : converter_knobs_("QUENMOOR_CONVERTER_BEHAVIOUR", (dir_.path() / "converter.json").string()),
        converter_record_("QUENMOOR_CONVERTER_RECORD", (dir_.path() / "converter.jsonl").string()),
        core_knobs_("QUENMOOR_CORE_BEHAVIOUR", (dir_.path() / "core.json").string()),
        core_record_("QUENMOOR_CORE_RECORD", (dir_.path() / "core.jsonl").string()) {
    // Both knob files exist from the start as empty objects; a test that needs other behaviour
    // overwrites its file before the run.
    converter_knobs("{}");
    core_knobs("{}");
  }

  void converter_knobs(std::string_view json) { test::write_file(dir_.path() / "converter.json", json); }
  void core_knobs(std::string_view json) { test::write_file(dir_.path() / "core.json", json); }
  std::vector<Json> converter_runs() const { return test::read_records(dir_.path() / "converter.jsonl"); }
  // Leaves out records of other events, so the size of the answer is the number of times the core
  // was started. Tests use it to prove that a refusal came before the core.
  std::vector<Json> core_starts() const {
    std::vector<Json> starts;
    for (Json& record : test::read_records(dir_.path() / "core.jsonl")) {
      if (record["event"] == "start") starts.push_back(std::move(record));
    }
    return starts;
  }

  // The input file a run was given, and its private directory, are gone.
  static void expect_input_removed(const Json& argv, std::size_t index) {
    // Guards the indexing below. A failed ASSERT leaves this helper but not the test that called
    // it.
    ASSERT_TRUE(argv.is_array() && argv.size() > index) << argv.dump();
    fs::path input = argv[index].get<std::string>();
    EXPECT_TRUE(input.filename().string().starts_with(".tmp")) << input;
    EXPECT_FALSE(fs::exists(input)) << input;
    // The input lies in a directory made for it alone, so removing the file without its parent
    // would still leave something behind.
    EXPECT_FALSE(fs::exists(input.parent_path())) << input.parent_path();
  }

  // Has to stay the first member: the members below build their values from its path, and members
  // are initialised in order of declaration. It is also destroyed last, after the environment
  // variables have been dealt with.
  TempDir dir_;
  ScopedEnv converter_knobs_;
  ScopedEnv converter_record_;
  ScopedEnv core_knobs_;
  ScopedEnv core_record_;
};

using ConversionTest = SidecarFixture;

TEST_F(ConversionTest, ShareLinksBecomeSortedCompactOutbounds) {
  // Two schemes with different tags, so the answer shows both that the type follows the link and
  // that the order of the lines is kept.
  std::string raw =
      "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:443?security=tls&sni=a.test#first\n"
      "trojan://pw@127.0.0.1:8443#second\n";
  Result<std::string> answer = convert_subscription_with(test::converter_path(), raw);
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();

  Result<Json> parsed = parse_json_strict(*answer);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  const Json& outbounds = (*parsed)["outbounds"];
  ASSERT_EQ(outbounds.size(), 2u);
  EXPECT_EQ(outbounds[0]["tag"], "first");
  EXPECT_EQ(outbounds[0]["type"], "vless");
  EXPECT_EQ(outbounds[1]["tag"], "second");
  EXPECT_EQ(outbounds[1]["type"], "trojan");
  // Dumping the parsed answer again must give the same bytes, which proves the text was already
  // compact with sorted members, without spelling out the document here.
  EXPECT_EQ(*answer, dump_json(*parsed));

  std::vector<Json> runs = converter_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["input"], raw);
  // The program itself, the input file, "--only-nodes", "--out" and "-". The input file is
  // therefore at index 1.
  EXPECT_EQ(runs[0]["argv"].size(), 5u);
  EXPECT_EQ(runs[0]["argv"][2], "--only-nodes");
  expect_input_removed(runs[0]["argv"], 1);
}

struct OutputCase {
  const char* name;
  std::string knobs;
  // The alternative held decides which way the test goes. A bare literal becomes const char* and
  // is taken for an error key, so a row that expects an answer must wrap its text in std::string.
  std::variant<std::string, const char*> expected;  // answer text, or error key
};

class ConverterOutputTest : public SidecarFixture, public testing::WithParamInterface<OutputCase> {};

TEST_P(ConverterOutputTest, IsCheckedAndRewritten) {
  const OutputCase& c = GetParam();
  converter_knobs(c.knobs);
  // The input text does not matter here, as the knobs dictate what the converter prints.
  Result<std::string> answer = convert_subscription_with(test::converter_path(), "irrelevant");
  if (const std::string* text = std::get_if<std::string>(&c.expected)) {
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
    EXPECT_EQ(*answer, *text);
  } else {
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error().text(), std::get<const char*>(c.expected));
  }
  // Checked for successes and failures alike: one run per row, and its input file gone even when
  // the output was refused or the run failed.
  std::vector<Json> runs = converter_runs();
  ASSERT_EQ(runs.size(), 1u);
  expect_input_removed(runs[0]["argv"], 1);
}

// Balanced brackets, so depth is the one thing wrong with the text: deep_array(2) is "[[]]". The
// table uses 200, above kMaxSidecarJsonDepth, which is 128.
std::string deep_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The rows separate output that is not an array, which is invalid, from an empty array, which
// means no nodes. Elements are not looked at, so numbers and null pass as nodes. The last row
// prints 4194305 bytes, one more than the 4 MiB of kConverterOutputLimit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterOutputTest,
    testing::Values(
        OutputCase{"members_sorted_whitespace_dropped", R"({"stdout_text":"[ {\"type\": \"vmess\", \"tag\": \"a\"} ]\n"})",
                   std::string(R"({"outbounds":[{"tag":"a","type":"vmess"}]})")},
        OutputCase{"any_json_values_are_nodes", R"({"stdout_text":"[1,\"x\",null]"})",
                   std::string(R"({"outbounds":[1,"x",null]})")},
        OutputCase{"empty_array", R"({"stdout_text":"[]\n"})", "native.subscriptionNoNodes"},
        OutputCase{"object", R"({"stdout_text":"{}"})", "native.converterOutputInvalid"},
        OutputCase{"not_json", R"({"invalid_output":true})", "native.converterOutputInvalid"},
        OutputCase{"text_after_the_array", R"({"stdout_text":"[1] [2]"})", "native.converterOutputInvalid"},
        OutputCase{"empty_output", R"({"stdout_text":""})", "native.converterOutputInvalid"},
        OutputCase{"nested_too_deep", R"({"stdout_text":")" + deep_array(200) + R"("})",
                   "native.converterOutputInvalid"},
        OutputCase{"failed_run_still_removes_the_input", R"({"exit_code":2})", "native.subscriptionConvertFailed"},
        OutputCase{"output_over_4_mib", R"({"stdout_bytes":4194305})", "native.converterOutputTooLarge"}),
    [](const testing::TestParamInfo<OutputCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ConversionTest, InvalidUtf8OutputIsRefused) {
  fs::path script = dir_.path() / "converter";
  // The shell's printf turns the octal escape \377 into the byte 0xFF, which cannot occur in
  // UTF-8. The rest is a well-formed array of one string, so the encoding alone can cause the
  // refusal.
  test::write_file(script, "#!/bin/sh\nprintf '[\"\\377\"]'\n");
  // Without the execute permission the script could not be started, and the test would see a
  // failed run instead of refused output.
  fs::permissions(script, fs::perms::owner_all);
  Result<std::string> answer = convert_subscription_with(script, "irrelevant");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "native.converterOutputInvalid");
}

TEST_F(ConversionTest, SizeLimitIsExactAndNothingStartsAboveIt) {
  Result<std::string> over = convert_subscription_with(test::converter_path(), std::string(kMaxSubscriptionBytes + 1, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "error.subscriptionTooLarge");
  // The size is compared before the input file is made and the converter started, so there is no
  // record at all.
  EXPECT_TRUE(converter_runs().empty());

  // Exactly 2 MiB reaches the converter, which finds no usable line in it.
  Result<std::string> at = convert_subscription_with(test::converter_path(), std::string(kMaxSubscriptionBytes, 'a'));
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().text(), "native.subscriptionNoNodes");
  // One run in total: the call above the limit added none, the call at the limit added this one.
  EXPECT_EQ(converter_runs().size(), 1u);
}

// ---- The core's check ----

constexpr const char* kAccepted = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

// One row of the check table: the configuration, how the core behaves, the expected outcome and
// whether the core was reached at all.
struct CheckCase {
  const char* name;
  std::string config;
  std::string core_knobs;
  // Compared with the error's full text, which is the bare key when the error carries no values
  // and a JSON object with "key" and "values" when it does.
  std::optional<std::string> error;  // nothing: accepted
  // False for a refusal by the parser or the policy, which both come before the core is run. This
  // tells such a refusal from one the core made under the same key, as with native.configInvalid.
  bool core_started;
  // Room for a sanitised core to start on a loaded machine; the slow core's
  // case is the one that needs a short limit.
  std::chrono::seconds limit = std::chrono::seconds(30);
};

class CoreCheckTest : public SidecarFixture, public testing::WithParamInterface<CheckCase> {};

TEST_P(CoreCheckTest, AnswersAsTheTableSays) {
  const CheckCase& c = GetParam();
  core_knobs(c.core_knobs);
  Status status = check_core_config(test::core_path(), c.config, c.limit);
  if (c.error) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), *c.error);
  } else {
    EXPECT_TRUE(status.has_value()) << status.error().describe();
  }
  std::vector<Json> starts = core_starts();
  // Has to hold before starts[0] is read below.
  ASSERT_EQ(starts.size(), c.core_started ? 1u : 0u);
  if (c.core_started) {
    EXPECT_EQ(starts[0]["mode"], "check");
    // The file is the last argument and "-c" the one before it, so both are found by counting from
    // the end.
    EXPECT_EQ(starts[0]["argv"][starts[0]["argv"].size() - 2], "-c");
    expect_input_removed(starts[0]["argv"], starts[0]["argv"].size() - 1);
  }
}

// Rows with false stop in check_core_config before a process exists; rows with true reach the
// core. The replaced_members row passes although its inbounds and log name paths, because those
// members are removed before the policy looks. The output rows stand on both sides of
// kCheckOutputLimit: 65536 bytes pass and 65537 do not. The slow core sleeps 60 s against a limit
// of 2 s, so it is the timeout that ends the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreCheckTest,
    testing::Values(
        CheckCase{"accepted", kAccepted, "{}", std::nullopt, true},
        CheckCase{"empty_object_goes_to_the_core", "{}", "{}", std::nullopt, true},
        CheckCase{"array", "[]", "{}", "native.configNotObject", false},
        CheckCase{"broken", "{", "{}", "native.configInvalid", false},
        CheckCase{"text_after_the_value", "{} x", "{}", "native.configInvalid", false},
        CheckCase{"replaced_members_skip_the_guard",
                  R"({"experimental":{"cache_file":{"path":"/etc/x"}},"services":[{"script":"x"}],)"
                  R"("log":{"output":"/tmp/log"},"inbounds":[{"type":"tun","directory":"/"}],)"
                  R"("outbounds":[{"type":"direct","tag":"direct"}]})",
                  "{}", std::nullopt, true},
        CheckCase{"local_rule_set_refused_before_the_core",
                  R"({"route":{"rule_set":[{"type":"local","tag":"x","path":"/etc/passwd"}]}})", "{}",
                  R"({"key":"native.tunConfigForbiddenOption","values":{"option":"rule_set"}})", false},
        CheckCase{"https_rule_set_passes_the_guard",
                  R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rule_set":[{"type":"remote",)"
                  R"("tag":"r","format":"binary","url":"https://127.0.0.1/r.srs"}]}})",
                  "{}", std::nullopt, true},
        CheckCase{"listening_endpoint_refused_before_the_core",
                  R"({"endpoints":[{"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k",)"
                  R"("listen_port":51820,"peers":[{"address":"127.0.0.1","port":51820,"public_key":"p"}]}]})",
                  "{}", R"({"key":"native.configForbiddenListener","values":{"option":"listen_port"}})", false},
        CheckCase{"clock_change_refused_before_the_core", R"({"ntp":{"enabled":true,"write_to_system":true}})", "{}",
                  R"({"key":"native.configForbiddenSystemChange","values":{"option":"write_to_system"}})", false},
        CheckCase{"tor_program_options_refused_before_the_core",
                  R"({"outbounds":[{"type":"tor","tag":"tor","extra_args":["-f","/tmp/torrc"]}]})", "{}",
                  R"({"key":"native.tunConfigForbiddenOption","values":{"option":"extra_args"}})", false},
        // The core's check starts nothing and passes outbounds that need
        // each other in a circle; the core then refuses every start.
        CheckCase{"detour_circle_refused_before_the_core",
                  R"({"outbounds":[{"type":"socks","tag":"a","server":"127.0.0.1","server_port":1,"detour":"b"},)"
                  R"({"type":"socks","tag":"b","server":"127.0.0.1","server_port":2,"detour":"a"}]})",
                  "{}", R"({"key":"native.configDependencyCycle","values":{"cycle":{"literal":"a → b → a"}}})", false},
        // The core's own reason, its first error line, is the answer's.
        CheckCase{"core_refuses", R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"nowhere"}})",
                  "{}",
                  R"({"key":"native.coreRefusedConfig","values":{"reason":{"literal":)"
                  R"("route.final: unknown outbound"}}})",
                  true},
        CheckCase{"core_refuses_a_group_read_as_a_node",
                  R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"clash-url-test","tag":"g",)"
                  R"("outbounds":["direct"],"server_port":443}]})",
                  "{}",
                  R"({"key":"native.coreRefusedConfig","values":{"reason":{"literal":)"
                  R"("outbounds[1].server_port: unknown field"}}})",
                  true},
        // Without a reason (no error line) the refusal stays the plain one.
        CheckCase{"core_exits_non_zero", kAccepted, R"({"check":{"exit_code":1}})", "native.configInvalid", true},
        CheckCase{"core_prints_too_much", kAccepted, R"({"check":{"stdout_bytes":65537}})", "native.configInvalid",
                  true},
        CheckCase{"core_prints_exactly_the_limit", kAccepted, R"({"check":{"stdout_bytes":65536}})", std::nullopt,
                  true},
        CheckCase{"core_too_slow", kAccepted, R"({"check":{"sleep_ms":60000}})", "native.coreCheckTimedOut", true,
                  2s}),
    [](const testing::TestParamInfo<CheckCase>& param_info) { return std::string(param_info.param.name); });

// Looks at the document the core received, not at the verdict. The input has its members out of
// order, extra spaces and a log level, so each part of the rewriting leaves a visible difference.
TEST_F(SidecarFixture, CheckWritesTheNeutralisedDocumentCompactAndSorted) {
  ASSERT_TRUE(check_core_config(test::core_path(),
                                R"({"route":{"final":"direct"}, "outbounds":[{"type":"direct","tag":"direct"}],)"
                                R"( "experimental":{}, "services":[], "log":{"level":"debug"}})")
                  .has_value());
  std::vector<Json> starts = core_starts();
  ASSERT_EQ(starts.size(), 1u);
  // Compared as text, not as parsed JSON, so member order and white space count. "experimental"
  // and "services" are gone, "log" is replaced as a whole rather than merged, and "inbounds" is
  // there although the input had none.
  EXPECT_EQ(starts[0]["config"],
            R"({"inbounds":[],"log":{"disabled":true},"outbounds":[{"tag":"direct","type":"direct"}],)"
            R"("route":{"final":"direct"}})");
}

// The nodes named before the check are those the core's check refuses:
// with them it refuses the profile, without them it takes it.
TEST_F(SidecarFixture, TheNodesNamedBeforeTheCheckAreThoseTheCoreRefuses) {
  // Nodes a and c each have one value the core does not know, while b is sound. The selector names
  // b alone, so it stays valid once a and c are taken out.
  Json config = Json::parse(R"({"outbounds":[
    {"type":"vless","tag":"a","server":"127.0.0.1","server_port":1,"uuid":"2f6b2c5e-3d7a-4c1b-9e8f-5a4b3c2d1e0f","flow":"xtls-rprx-vision-udp443"},
    {"type":"trojan","tag":"b","server":"127.0.0.1","server_port":2,"password":"p"},
    {"type":"shadowsocks","tag":"c","server":"127.0.0.1","server_port":3,"method":"bf-cfb","password":"p"},
    {"type":"selector","tag":"select","outbounds":["b"]}]})");
  // Needs no core program: the faults come from the configuration alone, and both bad nodes are
  // listed in one answer.
  Result<Json> faults = subscription_node_faults(dump_json(config));
  ASSERT_TRUE(faults) << faults.error().describe();
  EXPECT_EQ(*faults, Json::parse(R"([{"tag":"a","type":"vless","reason":"flow: unknown value \"xtls-rprx-vision-udp443\""},
                                     {"tag":"c","type":"shadowsocks","reason":"method: unknown value \"bf-cfb\""}])"));
  Status whole = check_core_config(test::core_path(), dump_json(config));
  ASSERT_FALSE(whole.has_value());
  // The core gives one reason for the whole profile, and it is about the first bad node, at index
  // 0. That is why the fault list above is compared separately.
  EXPECT_NE(whole.error().text().find(R"(outbounds[0].flow: unknown value)"), std::string::npos) << whole.error().text();

  Json& outbounds = config["outbounds"];
  // The higher index goes first. Erasing index 0 first would move c from 2 to 1, and the second
  // call would then remove the selector.
  outbounds.erase(outbounds.begin() + 2);
  outbounds.erase(outbounds.begin());
  EXPECT_EQ(*subscription_node_faults(dump_json(config)), Json::array());
  EXPECT_TRUE(check_core_config(test::core_path(), dump_json(config)).has_value());

  // Text that is not a JSON object gets the same errors here as from check_core_config.
  EXPECT_EQ(subscription_node_faults("[]").error().text(), "native.configNotObject");
  EXPECT_EQ(subscription_node_faults("{").error().text(), "native.configInvalid");
}

// The nodes are looked at in the profile the check takes next: one that
// carries a published rule list is larger than a subscription may be.
TEST_F(SidecarFixture, TheNodesOfAProfileAsLargeAsTheCheckTakesAreLookedAt) {
  // Ends inside an open string, so that filler can be added to reach an exact size while the
  // document stays valid JSON.
  const std::string head = R"({"outbounds":[{"type":"trojan","tag":"b","server":"127.0.0.1","server_port":2,"password":"p"}],"pad":")";
  // The 2 taken off makes room for the closing quote and brace, so the text is exactly
  // kMaxCheckedConfigBytes long.
  std::string fits = head + std::string(kMaxCheckedConfigBytes - head.size() - 2, 'x') + "\"}";
  // Makes sure the text would fail if the smaller subscription limit were applied by mistake.
  ASSERT_GT(fits.size(), kMaxSubscriptionBytes);
  Result<Json> faults = subscription_node_faults(fits);
  ASSERT_TRUE(faults) << faults.error().describe();
  EXPECT_EQ(*faults, Json::array());
  // Puts one more byte inside the padding string. The text is still valid JSON but one byte over
  // the limit, so size is the sole ground for refusal.
  EXPECT_EQ(subscription_node_faults(fits.insert(head.size(), "x")).error().text(), "native.configTooLarge");
}

TEST_F(SidecarFixture, CheckRefusesOversizeTextBeforeParsing) {
  // Valid JSON of the limit plus the 8 bytes around the filler, so a parser would have accepted it
  // and the error must come from the size check.
  std::string config = "{\"a\":\"" + std::string(kMaxCheckedConfigBytes, 'x') + "\"}";
  Status status = check_core_config(test::core_path(), config);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "native.configTooLarge");
  EXPECT_TRUE(core_starts().empty());
}

// A published domain list (tens of thousands of names) as the inline rule set it
// reaches the core in: larger than a subscription, within the stored profile.
TEST_F(SidecarFixture, CheckTakesAProfileCarryingALargeDomainList) {
  Json suffixes = Json::array();
  // The numbers run from 100000 to 189999, so every name has 22 characters, or 25 bytes with
  // quotes and comma. 90,000 of them make about 2.25 million bytes, above the 2 MiB for a
  // subscription and well below the 8 MiB for a check.
  for (int i = 0; i < 90'000; ++i) suffixes.push_back("site-" + std::to_string(100000 + i) + ".example.cn");
  // The route rule refers to the inline set by its tag and sends matches to the one outbound, so
  // the core has no unknown name to refuse.
  Json config = {
      {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})},
      {"route",
       {{"rule_set", Json::array({Json{{"type", "inline"}, {"tag", "direct-list"},
                                       {"rules", Json::array({Json{{"domain_suffix", suffixes}}})}}})},
        {"rules", Json::array({Json{{"rule_set", Json::array({"direct-list"})}, {"outbound", "direct"}}})},
        {"final", "direct"}}}};
  std::string text = dump_json(config);
  ASSERT_GT(text.size(), kMaxSubscriptionBytes);
  Status status = check_core_config(test::core_path(), text);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(core_starts().size(), 1u);
  // Just past the limit nothing starts.
  std::string over = "{\"a\":\"" + std::string(kMaxCheckedConfigBytes - 7, 'x') + "\"}";
  // Six bytes open the object and two close it: limit - 7 + 8 is the limit plus one.
  ASSERT_EQ(over.size(), kMaxCheckedConfigBytes + 1);
  EXPECT_EQ(check_core_config(test::core_path(), over).error().text(), "native.configTooLarge");
  // Still the one start from the accepted profile.
  EXPECT_EQ(core_starts().size(), 1u);
}

}  // namespace
}  // namespace qm
