/*
 * Checks the strict JSON reader, the JSON writers and the id lookup. A table of named texts runs
 * through parse_json_strict, and later tests change one limit at a time or compare written output
 * byte for byte. The last test gives find_id_member frames that are nested too deep, cut short or
 * hold repeated names. The tests share no state, so their order does not matter.
 */
#include "base/json.h"

#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

struct StrictCase {
  // Becomes the last part of the gtest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  bool ok;
};

class StrictJsonTest : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictJsonTest, AcceptsOrRefuses) {
  const StrictCase& c = GetParam();
  Result<Json> parsed = parse_json_strict(c.text);
  // The message shows the parsed tree or the refusal's detail, whichever the result holds, so a
  // wrong verdict explains itself either way.
  EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? parsed->dump() : parsed.error().detail);
  if (!parsed) {
    EXPECT_EQ(parsed.error().key, "native.jsonInvalid");
  }
}

// The depth cases sit on both sides of the default limit: 128 nested arrays pass, 129 do not. A
// million open brackets would exhaust the call stack of a reader that recursed once per level.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonTest,
    testing::Values(StrictCase{"object", R"({"a":1,"b":[true,null,"x"]})", true},
                    StrictCase{"scalar", "42", true},
                    StrictCase{"surrounding_space", " \n{\"a\":1}\n ", true},
                    StrictCase{"duplicate_member", R"({"a":1,"a":2})", false},
                    StrictCase{"nested_duplicate", R"({"x":{"a":1,"a":2}})", false},
                    StrictCase{"same_name_other_objects", R"({"x":{"a":1},"y":{"a":2}})", true},
                    StrictCase{"bom", "\xEF\xBB\xBF{}", false},
                    StrictCase{"trailing_text", "{} x", false},
                    StrictCase{"two_values", "{}{}", false},
                    StrictCase{"empty", "", false},
                    StrictCase{"depth_128", std::string(128, '[') + std::string(128, ']'), true},
                    StrictCase{"depth_129", std::string(129, '[') + std::string(129, ']'), false},
                    StrictCase{"very_deep", std::string(1'000'000, '['), false}),
    [](const testing::TestParamInfo<StrictCase>& p) { return std::string(p.param.name); });

TEST(StrictJson, DuplicatesAllowedWhenAsked) {
  Result<Json> parsed = parse_json_strict(R"({"a":1,"a":2})", JsonLimits{.allow_duplicate_members = true});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["a"], 2);
}

// Every value counts, containers and the document itself included; keys
// do not.
TEST(StrictJson, ReadsNoMoreValuesThanAllowed) {
  struct Case {
    const char* text;
    std::size_t values;
  };
  // "[0,[1]]" counts 4: the outer array, 0, the inner array and 1. The nested object counts 3, two
  // objects and "c", since the names a and b are free.
  const Case cases[] = {{"[0]", 2}, {"[0,[1]]", 4}, {R"({"a":{"b":"c"}})", 3}, {R"([{},[],null,"",true])", 6}};
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_json_strict(c.text, JsonLimits{.max_values = c.values})) << c.text;
    // One less than the exact count must fail, which together with the line above shows that the
    // limit is inclusive.
    Result<Json> over = parse_json_strict(c.text, JsonLimits{.max_values = c.values - 1});
    ASSERT_FALSE(over) << c.text;
    EXPECT_TRUE(over.error().detail.starts_with(kTooManyValues)) << over.error().detail;
  }
}

TEST(StrictJson, KeepsLargeIntegersExact) {
  // The largest unsigned and the smallest signed 64-bit values. Read through a double, the first
  // would round up to 18446744073709551616.
  Result<Json> parsed = parse_json_strict(R"({"u":18446744073709551615,"i":-9223372036854775808})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*parsed)["i"].get<std::int64_t>(), INT64_MIN);
}

TEST(StrictJson, DumpWritesMembersInByteOrderAndSurvivesBadUtf8) {
  // The byte 0xFF never occurs in UTF-8, so the dump writes U+FFFD (EF BF BD) in its place.
  Json doc = {{"b", 1}, {"a", std::string("x\xff")}};
  EXPECT_EQ(dump_json(doc), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Answers written from prepared texts must read exactly like a tree's dump.
TEST(StrictJson, AppendedStringsAreWrittenAsTheTreeWritesThem) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded NUL; a plain literal would end there.
  for (std::string text : {""s, "plain ascii 123"s, "quote \" and \\ slash /"s, "tab\tnl\ncr\r\x01\x1f\x7f"s,
                           "nul \0 inside"s, "\xe4\xb8\xad\xe6\x96\x87"s, "bad \xff\xfe utf-8"s, "cut \xe4\xb8"s}) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + dump_json(Json(text))) << text;
  }
}

TEST(StrictJson, AWrittenTextGoesOutAsItIs) {
  // Here b stands before a, while a dumped tree would put a first, so unchanged output shows that
  // the text was not rebuilt from a tree.
  OutgoingJson written(JsonText{R"({"b":1,"a":[true,null]})"});
  EXPECT_EQ(written.dump(), R"({"b":1,"a":[true,null]})");
  std::string frame = "x";
  written.append_to(frame);
  EXPECT_EQ(frame, R"(x{"b":1,"a":[true,null]})");
  EXPECT_EQ(written.json(), (Json{{"a", {true, nullptr}}, {"b", 1}}));
}

TEST(FindIdMember, ReadsTheIdAsWrittenWhateverElseTheFrameHolds) {
  // 300 levels are beyond the strict reader's default of 128, yet the id after them must still be
  // found.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  // The expected text is the raw spelling, with quotes and escapes kept and numbers too big for 64
  // bits untouched. Damage after the id does no harm, but a repeated, malformed, nested or
  // non-scalar id gives nothing, and neither does true.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"id":7,"cmd":"x"})", "7"},
      {R"( { "cmd" : "x" , "id" : -1.5e3 } )", "-1.5e3"},
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"({"id":"a\"b\\"})", R"("a\"b\\")"},
      {R"({"\u0069d":3})", "3"},
      {R"({"args":{"s":"\ud83d","id":9},"id":4})", "4"},
      {R"({"args":)" + deep + R"(,"id":5})", "5"},
      {R"({"args":{"a":1,"a":2},"id":6})", "6"},
      {R"({"id":8,"args":{"s":"unterminated)", "8"},
      {R"({"id":1,"id":2})", std::nullopt},
      {R"({"id":01})", std::nullopt},
      {R"({"id":1.})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"id":{"n":1}})", std::nullopt},
      {R"({"id":"\ud83d"})", std::nullopt},
      {R"({"cmd":"x"})", std::nullopt},
      {R"({"a":{"id":1}})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [frame, id] : cases) {
    std::optional<std::string_view> found = find_id_member(frame);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, id) << frame;
  }
}

}  // namespace
}  // namespace qm
