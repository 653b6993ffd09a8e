#include "sidecar/rule_set_decoding.h"

#include <functional>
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

// U+FEFF in UTF-8, kept as a std::string so that table rows can join it to literals with +.
const std::string kBom = "\xEF\xBB\xBF";

// Low byte first, as zstd stores its integers: 300 in 4 bytes gives 2C 01 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A zstd frame that stores `content` in raw blocks: what any decoder reads,
// without a compressor in the test.
std::string zstd_frame(std::string_view content) {
  // The largest block the zstd format allows; longer content is split.
  constexpr std::size_t kBlock = 128 * 1024;
  std::string out = "\x28\xB5\x2F\xFD";
  // With a single segment there is no window byte, so the content size must follow directly.
  out.push_back(static_cast<char>(0xA0));  // single segment, 4-byte content size
  put_le(out, content.size(), 4);
  std::size_t at = 0;
  // The body runs once even for empty content, because a frame needs a block marked as last.
  do {
    std::size_t n = std::min(kBlock, content.size() - at);
    bool last = at + n == content.size();
    // Bit 0 marks the last block, bits 1 and 2 hold the type (0 is raw) and the size starts at bit
    // 3. A last block of 10 bytes gives (10 << 3) | 1 = 81, stored as 51 00 00.
    put_le(out, (n << 3) | (last ? 1 : 0), 3);  // raw block
    out.append(content.substr(at, n));
    at += n;
  } while (at < content.size());
  return out;
}

// kRules below must stay equal to the "rules" member of this source, since the import rows expect
// exactly that array back.
const std::string kRuleSource = R"({"version":1,"rules":[{"domain":["a.test"]}]})";
const Json kRules = Json::parse(R"([{"domain":["a.test"]}])");

// Inputs are made in the test itself: the megabyte-sized ones held in the
// table would be built and copied again by every process of the test binary.
using MakeInput = std::function<std::string()>;

MakeInput text(std::string s) {
  return [s = std::move(s)] { return s; };
}

// Exactly kMaxRuleTextBytes long, so the row that appends one more byte is the first size refused.
std::string wide_text() { return std::string(1572864, 'a'); }

// An empty core_runs says that the core must not be started at all. Error keys are spelled as
// std::string in the table, because Json can hold a string too and the type decides which outcome
// is meant.
struct SniffCase {
  std::string name;
  MakeInput input;
  std::string core_knobs;
  std::variant<Json, std::string> expected;  // the answer, or an error key
  std::vector<std::string> core_runs;        // the modes, in order
};

// Limits are tested from both sides: a file at the limit still reaches the core, which refuses its
// filler bytes, while one byte more is refused with no core run. The recorded modes tell the two
// apart.
std::vector<SniffCase> sniff_cases() {
  const std::string payload_doc = R"({"payload":["a.test"]})";
  // 213568 + 1572864 + 213568 = 2000000 bytes: over the text limit as read, exactly at it once
  // trimmed.
  const MakeInput padded = [] { return std::string(213568, ' ') + wide_text() + std::string(213568, '\n'); };
  const MakeInput mrs = [] { return zstd_frame(R"({"behavior":"domain","payload":["a.test"]})"); };
  const MakeInput mrs_2mib = [] { return "\x28\xB5\x2F\xFD" + std::string(2097152 - 4, 'x'); };
  const MakeInput srs_8mib = [] { return "SRS" + std::string(8388608 - 3, 'x'); };
  return {
      {"empty", text(""), "{}", std::string("customRules.tooLarge"), {}},
      {"over_8_mib", [] { return std::string(8388609, 'a'); }, "{}", std::string("customRules.tooLarge"), {}},
      {"exactly_8_mib_is_sniffed", srs_8mib, "{}", std::string("customRules.invalidFile"), {"import-rule-set"}},
      {"bare_srs_goes_to_the_core", text("SRS"), "{}", std::string("customRules.invalidFile"), {"import-rule-set"}},
      {"compiled", [] { return "SRS\x01" + zstd_frame(kRuleSource); }, "{}", Json{{"rules", kRules}},
       {"import-rule-set", "check"}},
      {"compressed", mrs, "{}", Json{{"text", "{\"behavior\":\"domain\",\"payload\":[\"a.test\"]}\n"}}, {"decode-mrs"}},
      {"compressed_2_mib_goes_to_the_core", mrs_2mib, "{}", std::string("customRules.invalidFile"), {"decode-mrs"}},
      {"compressed_over_2_mib", [=] { return mrs_2mib() + "x"; }, "{}", std::string("customRules.tooLarge"), {}},
      {"compressed_output_passed_on_unchanged", mrs, R"({"decode-mrs":{"stdout_text":" ok \n"}})",
       Json{{"text", " ok \n"}}, {"decode-mrs"}},
      {"compressed_output_not_utf8", mrs,
       R"({"decode-mrs":{"output":[{"stream":"stdout","count":1,"text":"x","invalid_utf8":true}]}})",
       std::string("customRules.invalidFile"), {"decode-mrs"}},
      {"three_magic_bytes_are_text", text("\x28\xB5\x2F"), "{}", std::string("customRules.invalidFile"), {}},
      {"invalid_utf8_text", text("a\xC3\x28"), "{}", std::string("customRules.invalidFile"), {}},
      {"marks_and_blanks_only", text(kBom + kBom + " \n\t\u3000"), "{}", Json{{"text", ""}}, {}},
      {"two_marks_removed", text(kBom + kBom + "a.test\n"), "{}", Json{{"text", "a.test"}}, {}},
      {"mark_after_a_blank_stays", text(" " + kBom + "x"), "{}", Json{{"text", kBom + "x"}}, {}},
      {"payload_document_stays_text", text(payload_doc), "{}", Json{{"text", payload_doc}}, {}},
      {"yaml_payload_stays_text", text("payload:\n  - a.test\n"), "{}", Json{{"text", "payload:\n  - a.test"}}, {}},
      {"json_array_stays_text", text("[1, 2]"), "{}", Json{{"text", "[1, 2]"}}, {}},
      {"single_slash", text("/"), "{}", Json{{"text", "/"}}, {}},
      {"json_source_imported", text("\n" + kRuleSource), "{}", Json{{"rules", kRules}}, {"import-rule-set", "check"}},
      {"refused_object_fails", text("{ not a rule set"), "{}", std::string("customRules.invalidFile"),
       {"import-rule-set"}},
      {"refused_commented_text_stays_text", text("// list\na.test"), "{}", Json{{"text", "// list\na.test"}},
       {"import-rule-set"}},
      {"commented_source_imported", text("/* mine */ " + kRuleSource), "{}", Json{{"rules", kRules}},
       {"import-rule-set", "check"}},
      {"import_without_rules_checks_an_empty_set", text("{}"), R"({"import-rule-set":{"stdout_text":"{\"x\":1}"}})",
       Json{{"rules", Json::array()}}, {"import-rule-set", "check"}},
      {"import_output_not_json", text("{}"), R"({"import-rule-set":{"stdout_text":"nope"}})",
       std::string("customRules.invalidFile"), {"import-rule-set"}},
      {"check_refuses_the_rules", text("{}"), R"({"check":{"exit_code":1}})", std::string("customRules.invalidFile"),
       {"import-rule-set", "check"}},
      {"text_over_the_limit", [] { return wide_text() + "a"; }, "{}", std::string("customRules.tooLarge"), {}},
      {"limit_applies_after_trimming", padded, "{}", Json{{"text", wide_text()}}, {}},
  };
}

// A deadline only: a sanitised core reading 8 MiB on a loaded machine needs
// room, and nothing here is about the time-out itself.
constexpr auto kCoreLimit = std::chrono::seconds(60);

class RuleSetSniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(RuleSetSniffTest, DecodesAsTheTableSays) {
  const SniffCase& c = GetParam();
  TempDir dir;
  test::write_file(dir.path() / "core.json", c.core_knobs);
  // Both variables must be set before the decode starts the core, and they point into the
  // directory of this case, so records of different cases cannot mix.
  ScopedEnv knobs("QUENMOOR_CORE_BEHAVIOUR", (dir.path() / "core.json").string());
  ScopedEnv record("QUENMOOR_CORE_RECORD", (dir.path() / "core.jsonl").string());

  Result<Json> decoded = decode_rule_set(test::core_path(), c.input(), kCoreLimit);
  if (const Json* answer = std::get_if<Json>(&c.expected)) {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
    EXPECT_EQ(*decoded, *answer);
  } else {
    // Cut to 200 characters because an unexpected answer may hold over a megabyte of text.
    ASSERT_FALSE(decoded.has_value()) << decoded->dump().substr(0, 200);
    EXPECT_EQ(decoded.error().key, std::get<std::string>(c.expected));
  }

  std::vector<std::string> modes;
  for (const Json& r : test::read_records(dir.path() / "core.jsonl")) {
    if (r["event"] != "start") continue;
    modes.push_back(r["mode"].get<std::string>());
    // The input path is the last argument of each mode. The file and its private directory must
    // both be gone by now, after failed runs as well.
    fs::path input = r["argv"].back().get<std::string>();
    EXPECT_FALSE(fs::exists(input)) << input;
    EXPECT_FALSE(fs::exists(input.parent_path())) << input;
  }
  // Compares order and number, so an extra, missing or swapped run fails even when the answer is
  // right.
  EXPECT_EQ(modes, c.core_runs);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RuleSetSniffTest, testing::ValuesIn(sniff_cases()),
                         [](const testing::TestParamInfo<SniffCase>& param_info) { return param_info.param.name; });

TEST(RuleSetImportTest, CheckConfigurationHoldsTheRulesAsAnInlineSet) {
  TempDir dir;
  ScopedEnv knobs("QUENMOOR_CORE_BEHAVIOUR", "");
  ScopedEnv record("QUENMOOR_CORE_RECORD", (dir.path() / "core.jsonl").string());
  ASSERT_TRUE(import_rule_set(test::core_path(), kRuleSource, kCoreLimit).has_value());
  std::vector<Json> records = test::read_records(dir.path() / "core.jsonl");
  ASSERT_EQ(records.size(), 2u);
  // Record 0 is the import and record 1 the check. The configuration is compared as text, so key
  // order and spacing count too.
  EXPECT_EQ(records[1]["config"],
            R"({"inbounds":[],"log":{"disabled":true},"outbounds":[{"tag":"direct","type":"direct"}],)"
            R"("route":{"final":"direct","rule_set":[{"rules":[{"domain":["a.test"]}],"tag":"import-check",)"
            R"("type":"inline"}],"rules":[{"outbound":"direct","rule_set":"import-check"}]}})");
}

TEST(RuleSetImportTest, PayloadDocumentIsOnlyAnObjectWithPayload) {
  // The member's presence decides, not its value: null is enough. An array holding such an object,
  // or the bare string "payload", does not qualify.
  EXPECT_TRUE(is_payload_document(Json{{"payload", nullptr}}));
  EXPECT_FALSE(is_payload_document(Json{{"rules", Json::array()}}));
  EXPECT_FALSE(is_payload_document(Json::array({Json{{"payload", 1}}})));
  EXPECT_FALSE(is_payload_document(Json("payload")));
}

}  // namespace
}  // namespace qm
