#include "base/strings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

TEST(Strings, ReplaceEachCallsOncePerOccurrence) {
  int n = 0;
  std::string out = replace_each("a-X-b-X-", "X", [&] { return std::to_string(++n); });
  EXPECT_EQ(out, "a-1-b-2-");
}

TEST(Strings, TrimAndSplit) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, EqualSecret) {
  EXPECT_TRUE(equal_secret("abc", "abc"));
  EXPECT_FALSE(equal_secret("abc", "abd"));
  EXPECT_FALSE(equal_secret("abc", "abcd"));
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  Utf8Char expected;
};

TEST(Utf8, OneDecoderForEveryCase) {
  const Utf8Case cases[] = {
      {"ascii", "a", {U'a', 1, true, false}},
      {"two bytes", "\xC3\xA9", {U'\u00E9', 2, true, false}},
      {"three bytes", "\xE2\x82\xAC", {U'\u20AC', 3, true, false}},
      {"four bytes", "\xF0\x9F\x98\x80", {U'\U0001F600', 4, true, false}},
      {"highest", "\xF4\x8F\xBF\xBF", {U'\U0010FFFF', 4, true, false}},
      {"overlong two", "\xC0\xAF", {0xFFFD, 1, false, false}},
      {"overlong three", "\xE0\x80\xAF", {0xFFFD, 1, false, false}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 1, false, false}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 1, false, false}},
      {"lone continuation", "\x80", {0xFFFD, 1, false, false}},
      {"never in UTF-8", "\xFF", {0xFFFD, 1, false, false}},
      {"bad third byte", "\xE2\x82x", {0xFFFD, 2, false, false}},
      {"cut short", "\xF0\x9F\x98", {0xFFFD, 3, false, true}},
  };
  for (const Utf8Case& c : cases) {
    Utf8Char got = decode_utf8_char(c.bytes);
    EXPECT_EQ(got.code_point, c.expected.code_point) << c.name;
    EXPECT_EQ(got.length, c.expected.length) << c.name;
    EXPECT_EQ(got.valid, c.expected.valid) << c.name;
    EXPECT_EQ(got.cut_short, c.expected.cut_short) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.expected.valid) << c.name;
  }
  // One maximal invalid part is one replacement character.
  EXPECT_EQ(lossy_utf8("a\xE2\x82x\xF0\x9F\x98"), "a\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(ExceptionText, NamesWhatATaskEndedWith) {
  EXPECT_EQ(exception_text(nullptr), "");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace qm
