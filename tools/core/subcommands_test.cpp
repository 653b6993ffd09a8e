// check, decode-mrs and import-rule-set of the built program, and what its
// run refuses at start only.

#include <gtest/gtest.h>

#include "rule_set_format.h"
#include "testing/core_process.h"

namespace qm::core::testing {
namespace {

struct ModeRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built program once on `input` and collects its results. The directory is declared
// before the process, so it is destroyed after it and the input file exists for the whole run.
ModeRun run_mode_on(const std::string& mode, const std::string& input, ChildProcess::Env env = {}) {
  TempDir dir;
  auto path = dir.write("input", input);
  auto process = start_core(mode, path, dir.path(), std::move(env));
  ModeRun result;
  // A process that has not exited within ten seconds gives -1, which equals none of the exit codes
  // expected here, so a hang fails the test.
  result.exit_code = process.wait_exit(10000ms).value_or(-1);
  result.out = process.stdout_text();
  result.err = process.stderr_text();
  return result;
}

// The document the client builds around imported rules to have them checked.
std::string import_check_document(const Json& rules) {
  // The rules sit in an inline set that a route rule refers to by its tag. The two "import-check"
  // strings must stay equal: a reference to an undeclared set is itself refused, as the
  // RuleSetNotDeclared case shows.
  return dump_json(Json{{"inbounds", Json::array()},
                    {"log", {{"disabled", true}}},
                    {"outbounds", Json::array({{{"tag", "direct"}, {"type", "direct"}}})},
                    {"route",
                     {{"final", "direct"},
                      {"rule_set", Json::array({{{"rules", rules}, {"tag", "import-check"}, {"type", "inline"}}})},
                      {"rules", Json::array({{{"outbound", "direct"}, {"rule_set", "import-check"}}})}}}});
}

// An input file for a short mode and the exit code it should end with.
struct ModeCase {
  // Also becomes the last part of the test's name, so it must be unique within its suite and hold
  // only letters, digits and underscores.
  const char* name;
  std::string input;
  int exit_code;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class CheckTest : public ::testing::TestWithParam<ModeCase> {};

// Stdout must be empty for accepted and refused documents alike; a refusal speaks only on stderr.
TEST_P(CheckTest, ExitCodeTellsAcceptance) {
  const ModeCase& c = GetParam();
  // The error text is attached to the exit code check, so an unexpected refusal shows its reason
  // in the failure message.
  ModeRun run = run_mode_on("check", c.input);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_EQ(run.out, "");
  if (c.exit_code != 0) {
    EXPECT_NE(run.err.find("FATAL"), std::string::npos);
  }
}

// The refused cases each break one thing: an outbound type, a rule item, a set reference, an
// action or the JSON itself. "domian" is misspelt on purpose, to be an unknown item; correcting it
// would turn the refusal into an acceptance.
INSTANTIATE_TEST_SUITE_P(
    Documents, CheckTest,
    ::testing::Values(
        ModeCase{"ImportCheck", import_check_document(Json::array({{{"domain_suffix", {"example.com"}}}})), 0},
        ModeCase{"Empty", "{}", 0},
        ModeCase{"ProbeLike",
                 R"({"inbounds":[{"listen":"127.0.0.1","listen_port":41001,"tag":"probe-0","type":"mixed"}],)"
                 R"("log":{"disabled":true},"outbounds":[{"server":"a.example","server_port":443,"tag":"n1",)"
                 R"("type":"trojan"}],"route":{"final":"n1","rules":[{"action":"route","inbound":["probe-0"],)"
                 R"("outbound":"n1"}]}})",
                 0},
        ModeCase{"ClashGroups",
                 R"({"outbounds":[{"type":"vmess","tag":"n1","server":"127.0.0.1","server_port":1,"uuid":"2f6b2c5e-3d7a-4c1b-9e8f-5a4b3c2d1e0f"},)"
                 R"({"type":"clash-url-test","tag":"Auto","outbounds":["n1"],"url":"http://x.example/204",)"
                 R"("interval":"300s","tolerance":50,"lazy":true},{"type":"clash-fallback","tag":"Fallback",)"
                 R"("outbounds":["Auto","n1"]},{"type":"clash-load-balance","tag":"Balance","outbounds":["n1"],)"
                 R"("strategy":"round-robin"},{"type":"selector","tag":"select","outbounds":["Auto","Fallback"]}]})",
                 0},
        ModeCase{"UnknownOutboundType", R"({"outbounds":[{"type":"snell","tag":"s","server":"127.0.0.1"}]})", 1},
        ModeCase{"UnknownRuleItem", import_check_document(Json::array({{{"domian", "x"}}})), 1},
        ModeCase{"RuleSetNotDeclared",
                 R"({"outbounds":[{"tag":"d","type":"direct"}],"route":{"rules":[{"outbound":"d","rule_set":"x"}]}})",
                 1},
        ModeCase{"UnknownAction", R"({"route":{"rules":[{"action":"teleport"}]}})", 1}, ModeCase{"NotJson", "{", 1}),
    [](const auto& test) { return std::string(test.param.name); });

// The client shows the first error line of a refusal: it names the path.
TEST(CheckTest, TheFatalLineNamesThePathAtFault) {
  // The group is the second outbound, hence index 1 in the expected path, and server_port is a
  // field its type does not have. The first outbound is valid, so the message has to come from the
  // second.
  ModeRun run = run_mode_on("check", R"({"outbounds":[{"type":"direct","tag":"d"},)"
                                     R"({"type":"clash-url-test","tag":"g","outbounds":["d"],"server_port":1}]})");
  EXPECT_EQ(run.exit_code, 1);
  auto fatal = run.err.find("FATAL");
  ASSERT_NE(fatal, std::string::npos) << run.err;
  // Cuts out the text from FATAL to the end of that line, so a match further down in stderr does
  // not count. Without a line feed the length is larger than the rest, and substr stops at the
  // end.
  std::string line = run.err.substr(fatal, run.err.find('\n', fatal) - fatal);
  EXPECT_NE(line.find("outbounds[1].server_port: unknown field"), std::string::npos) << line;
}

// Outbounds that need each other in a circle pass the core's check, which
// starts nothing, and stop its start with the circle named.
TEST(RunTest, AStartRefusesOutboundsThatDetourInACircle) {
  // Each outbound names the other as its detour, and both are otherwise acceptable, so the circle
  // is the one reason left for refusing.
  const std::string document =
      R"({"outbounds":[{"type":"socks","tag":"a","server":"127.0.0.1","server_port":1,"detour":"b"},)"
      R"({"type":"socks","tag":"b","server":"127.0.0.1","server_port":2,"detour":"a"}]})";
  // The same document goes through both modes. The accepted check comes first and shows that the
  // later refusal belongs to the start and not to the parsing.
  ModeRun check = run_mode_on("check", document);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // A start that wrongly succeeded would keep running, and run_mode_on would then report -1
  // instead of 1.
  ModeRun run = run_mode_on("run", document);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  auto fatal = run.err.find("FATAL");
  ASSERT_NE(fatal, std::string::npos) << run.err;
  std::string line = run.err.substr(fatal, run.err.find('\n', fatal) - fatal);
  // The circle is written from the first outbound back to itself, so the expected text depends on
  // the order of the two in the document.
  EXPECT_NE(line.find("circular outbound dependency: a -> b -> a"), std::string::npos) << line;
}

class DecodeMrsTest : public ::testing::TestWithParam<ModeCase> {};

// The payload is compared with fixed values, so another accepted case must hold this same behavior
// and payload or the test needs a field for them.
TEST_P(DecodeMrsTest, PrintsTheFramesRuleSet) {
  const ModeCase& c = GetParam();
  ModeRun run = run_mode_on("decode-mrs", c.input);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  if (c.exit_code == 0) {
    auto printed = parse_json_strict(run.out);
    ASSERT_TRUE(printed) << run.out;
    EXPECT_EQ((*printed)["behavior"], "domain");
    EXPECT_EQ((*printed)["payload"], Json::array({"example.com", "+.example.org"}));
  } else {
    // A refusal must leave stdout empty, so that no partial answer can be taken for a rule set.
    EXPECT_EQ(run.out, "");
  }
}

// The refusals stop at successive steps of the decoder: NoFrame has no zstd magic; TruncatedFrame
// keeps nine bytes, enough for the four of the magic but not for the frame; NotJsonInside
// decompresses but does not parse; NoBehavior parses but lacks the member.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeMrsTest,
    ::testing::Values(ModeCase{"DomainSet",
                               make_mrs(R"({"behavior":"domain","payload":["example.com","+.example.org"]})"), 0},
                      ModeCase{"NoBehavior", make_mrs(R"({"payload":[]})"), 1},
                      ModeCase{"NotJsonInside", make_mrs("example.com\n"), 1},
                      ModeCase{"TruncatedFrame", make_mrs(R"({"behavior":"domain","payload":[]})").substr(0, 9), 1},
                      ModeCase{"NoFrame", R"({"behavior":"domain"})", 1}),
    [](const auto& test) { return std::string(test.param.name); });

struct ImportCase {
  const char* name;
  std::string input;
  Json rules;  // null: refused
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ImportCase& c, std::ostream* out) { *out << c.name; }

class ImportTest : public ::testing::TestWithParam<ImportCase> {};

// What import-rule-set prints, the client wraps into the import check: the
// rules must pass `check` too.
TEST_P(ImportTest, PrintsRulesThatTheCheckAccepts) {
  const ImportCase& c = GetParam();
  ModeRun run = run_mode_on("import-rule-set", c.input);
  // A null in the table stands for refusal, while an empty array is a valid answer, so the two
  // must not be confused: NoRules expects an empty array and exit code 0.
  if (c.rules.is_null()) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("FATAL"), std::string::npos);
    return;
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto printed = parse_json_strict(run.out);
  ASSERT_TRUE(printed) << run.out;
  // The whole document is compared, so a leftover member fails the test: the Json case goes in
  // with version 2 and must come out with "rules" alone.
  EXPECT_EQ(*printed, Json({{"rules", c.rules}}));
  // The printed rules are fed back, not the expected ones, which makes this second run a check of
  // what the program really wrote.
  EXPECT_EQ(run_mode_on("check", import_check_document((*printed)["rules"])).exit_code, 0);
}

// Shared by the plain, commented and compiled sources, which must all give the same result. Arrays
// compare in order, so the commented text has to list its rules in this order too.
const Json kRules = Json::array({{{"domain_suffix", {"example.com"}}}, {{"ip_cidr", {"10.0.0.0/8"}}}});

// SlashesInsideStrings guards the comment remover: the // within a string must survive. In
// CompiledGarbage the length 11 is three letters, one version byte and seven letters, and has to
// follow any change to the literal.
INSTANTIATE_TEST_SUITE_P(
    Sources, ImportTest,
    ::testing::Values(ImportCase{"Json", dump_json(Json{{"version", 2}, {"rules", kRules}}), kRules},
                      ImportCase{
                          "JsonWithComments",
                          "// my rules\n{\"version\": 2, /* list */ \"rules\": [{\"domain_suffix\": [\"example.com\"]},"
                          " {\"ip_cidr\": [\"10.0.0.0/8\"]}] // end\n}",
                          kRules},
                      ImportCase{"SlashesInsideStrings", R"({"rules":[{"domain":["a//b.c"]}]})",
                                 Json::array({{{"domain", {"a//b.c"}}}})},
                      ImportCase{"Compiled", make_srs(dump_json(Json{{"version", 1}, {"rules", kRules}})), kRules},
                      ImportCase{"NoRules", R"({"version":1})", Json::array()},
                      ImportCase{"UnknownItem", R"({"rules":[{"domian":"x"}]})", nullptr},
                      ImportCase{"RulesNotArray", R"({"rules":{"domain":"x"}})", nullptr},
                      ImportCase{"BadVersion", R"({"version":9,"rules":[]})", nullptr},
                      ImportCase{"UnterminatedComment", "{\"rules\":[]} /* open", nullptr},
                      ImportCase{"CompiledGarbage", std::string("SRS\x01garbage", 11), nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

// The behaviour file reaches the program through the environment, and one file serves both modes,
// each under its own name.
TEST(SubcommandKnobsTest, ShortModeOutputAndExitCodeComeFromTheBehaviourFile) {
  TempDir knobs;
  auto behaviour = knobs.write("behaviour.json", R"({"check":{"stdout_bytes":65537,"exit_code":0},)"
                                                 R"("decode-mrs":{"starts":{"2":{"exit_code":6}}}})");
  ChildProcess::Env env{{"QUENMOOR_CORE_BEHAVIOUR", behaviour}};
  // The input "{" is not JSON and would normally end with 1. Configured output skips the work, so
  // a 0 here shows that the input was not judged.
  ModeRun flood = run_mode_on("check", "{", env);
  EXPECT_EQ(flood.exit_code, 0);
  // One byte more than the 64 KiB block the program writes at a time, so the output needs a
  // second, shorter block.
  EXPECT_EQ(flood.out, std::string(65537, 'x'));
  std::string mrs = make_mrs(R"({"behavior":"ipcidr","payload":[]})");
  // The three runs must stay in this order. Only the second start is given code 6, and each run is
  // a new process, so the count has to outlive a single one. The earlier check run does not count
  // as a decode-mrs start, or this first run would already end with 6.
  EXPECT_EQ(run_mode_on("decode-mrs", mrs, env).exit_code, 0);
  EXPECT_EQ(run_mode_on("decode-mrs", mrs, env).exit_code, 6);
  EXPECT_EQ(run_mode_on("decode-mrs", mrs, env).exit_code, 0);
}

}  // namespace
}  // namespace qm::core::testing
