#include "base/percent.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

struct EncodeCase {
  const char* set_name;
  const PercentEncodeSet* set;
  std::string in;
  std::string out;
};

TEST(PercentEncode, EachSetEscapesItsOwnBytes) {
  const EncodeCase cases[] = {
      // A selector's name stays one path segment of the core's API.
      {"path segment", &percent_sets::kPathSegment, "select", "select"},
      {"path segment", &percent_sets::kPathSegment, "a b/c", "a%20b%2Fc"},
      {"path segment", &percent_sets::kPathSegment, "?#%", "%3F%23%25"},
      {"path segment", &percent_sets::kPathSegment, "\"<>`{}", "%22%3C%3E%60%7B%7D"},
      {"path segment", &percent_sets::kPathSegment, "节点", "%E8%8A%82%E7%82%B9"},
      {"path segment", &percent_sets::kPathSegment, "~!$&'()*+,;=:@[]|^\\-_.", "~!$&'()*+,;=:@[]|^\\-_."},
      {"path segment", &percent_sets::kPathSegment, std::string("\x01\x7F", 2), "%01%7F"},
      // The URL Standard's sets differ in the few printable bytes they add.
      {"path", &percent_sets::kPath, "/a b?{}%", "/a%20b%3F%7B%7D%"},
      {"query", &percent_sets::kQuery, "a b#'`", "a%20b%23'`"},
      {"special query", &percent_sets::kSpecialQuery, "a b#'`", "a%20b%23%27`"},
      {"fragment", &percent_sets::kFragment, "a b#<`", "a%20b#%3C%60"},
      {"C0 control", &percent_sets::kC0Control, std::string("a b\t\x7F\xC3\xA9", 7), "a b%09%7F%C3%A9"},
      // Query values and file URIs keep only unreserved bytes (and '/').
      {"unreserved", &percent_sets::kUnreserved, "Az09-._~", "Az09-._~"},
      {"unreserved", &percent_sets::kUnreserved, "a&b=c d/%+", "a%26b%3Dc%20d%2F%25%2B"},
      {"file path", &percent_sets::kFilePath, "/tmp/a b/é#.txt", "/tmp/a%20b/%C3%A9%23.txt"},
      {"file path", &percent_sets::kFilePath, "", ""},
  };
  for (const EncodeCase& c : cases) EXPECT_EQ(percent_encode(c.in, *c.set), c.out) << c.set_name << ": " << c.in;
}

TEST(PercentDecode, LenientDecodingKeepsBrokenEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},  {"%e8%8A%82", "\xE8\x8A\x82"}, {"%zz%4", "%zz%4"},
      {"%", "%"},        {"100%", "100%"},              {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

struct StrictCase {
  std::string in;
  StrictPercentDecode rules;
  std::optional<std::string> out;
};

TEST(PercentDecode, StrictDecodingRefusesWhatTheCallerRefuses) {
  const StrictCase cases[] = {
      {"a%20b", {}, "a b"},
      {"%2f%2F", {}, "//"},
      {"a+b", {}, "a+b"},
      {"a+b%2B", {.plus_is_space = true}, "a b+"},
      {"%", {}, std::nullopt},
      {"ab%4", {}, std::nullopt},
      {"%g0", {}, std::nullopt},
      {"%0g", {.plus_is_space = true}, std::nullopt},
      {"a%00b", {}, std::string("a\0b", 3)},
      {"a%00b", {.refuse_nul = true}, std::nullopt},
      {"a%01b", {.refuse_nul = true}, "a\x01" "b"},
      {"", {.plus_is_space = true, .refuse_nul = true}, ""},
  };
  for (const StrictCase& c : cases) EXPECT_EQ(percent_decode_strict(c.in, c.rules), c.out) << c.in;
}

TEST(PercentCodec, EncodedTextDecodesBackToItself) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  for (const PercentEncodeSet* set : {&percent_sets::kPathSegment, &percent_sets::kUnreserved}) {
    std::string encoded = percent_encode(every_byte, *set);
    EXPECT_EQ(percent_decode(encoded), every_byte);
    EXPECT_EQ(percent_decode_strict(encoded), every_byte);
  }
}

}  // namespace
}  // namespace qm
