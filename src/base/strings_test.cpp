/*
 * Checks the string helpers with fixed inputs and exact expected results, concentrating on the
 * edges: range neighbours, empty text, numeric limits and bytes above ASCII. The cases share no
 * state and can run in any order. Tables of cases print their input on failure, so a broken row
 * can be told from the others.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

TEST(Strings, Base64MatchesTheStandardVectors) {
  // RFC 4648 section 10.
  EXPECT_EQ(base64_encode(""), "");
  // The lengths 1, 2 and 3 cover each possible remainder, and "foobar" covers a second full group.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
}

TEST(Strings, ReplaceEachCallsOncePerOccurrence) {
  int n = 0;
  // The counter shows that the callback runs per hit, from left to right; the last "-" checks that
  // the tail is copied.
  std::string out = replace_each("a-X-b-X-", "X", [&] { return std::to_string(++n); });
  EXPECT_EQ(out, "a-1-b-2-");
}

TEST(Strings, TrimAndSplit) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, HexValueReadsOneDigitOfEitherCase) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15},
      // The neighbours of each range, and bytes a signed char makes negative.
      {'/', -1},  {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},  {'G', -1},
      {'x', -1},  {' ', -1},  {'\0', -1}, {'\xFF', -1}, {'\xB0', -1},
  };
  // Printed as a number because NUL and bytes above ASCII would be unreadable in the failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(hex_value(c.c), c.value) << static_cast<int>(c.c);
}

TEST(Strings, ParseDecimalTakesDigitsAloneWithinTheLimit) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // The row "9" with max 5 reaches the digit > max test. One past UINT64_MAX is refused at its
  // last digit, before the multiplication could wrap.
  const Case cases[] = {
      {"1", 65535, 1},          {"65535", 65535, 65535},  {"0080", 65535, 80},
      {"65536", 65535, {}},     {"70000", 65535, {}},     {"-1", 65535, {}},
      {"+80", 65535, {}},       {"80x", 65535, {}},       {" 80", 65535, {}},
      {"80 ", 65535, {}},       {"", 65535, {}},          {"8.0", 65535, {}},
      {"0x50", 65535, {}},      {"1e3", 65535, {}},       {"9", 5, {}},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},   {"18446744073709551616", UINT64_MAX, {}},
      {"99999999999999999999999", UINT64_MAX, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << c.text;
}

TEST(Strings, ExcerptCutsAndEscapesWhatCameFromOutside) {
  EXPECT_EQ(excerpt("rm_rf", 64), "rm_rf");
  EXPECT_EQ(excerpt(std::string(1024 * 1024, 'a'), 8), "aaaaaaaa...");
  // The length is given explicitly, since a string built from the literal alone would end at the
  // NUL.
  EXPECT_EQ(excerpt(std::string("a\0b\r\n", 5), 64), "a\\x00b\\x0d\\x0a");
  EXPECT_EQ(excerpt("\xC3\xA9\\", 64), "\\xc3\\xa9\\x5c") << "no byte above ASCII and no backslash passes as it is";
  // Two characters are written and the escape needs four more, which exceeds the limit of 4.
  EXPECT_EQ(excerpt("ab\x01", 4), "ab...") << "an escape that does not fit is left out whole";
  EXPECT_EQ(excerpt("", 4), "");
}

TEST(Strings, LowerAsciiTouchesOnlyAsciiLetters) {
  // The characters @, [, ` and { sit directly beside the letter ranges, so an off-by-one bound
  // would show here.
  EXPECT_EQ(lower_ascii("AZaz09@[`{"), "azaz09@[`{");
  EXPECT_EQ(lower_ascii("\xC3\x89T\xC0"), "\xC3\x89t\xC0") << "bytes above ASCII stay as they are";
  EXPECT_TRUE(equal_ignoring_ascii_case("Content-Type", "content-TYPE"));
  // These are the UTF-8 forms of an upper and lower case accented letter, which stay different
  // because folding covers ASCII alone.
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
}

TEST(Strings, EqualSecret) {
  EXPECT_TRUE(equal_secret("abc", "abc"));
  EXPECT_FALSE(equal_secret("abc", "abd"));
  // The shorter text is a prefix of the longer, so the length alone decides.
  EXPECT_FALSE(equal_secret("abc", "abcd"));
}

TEST(ExceptionText, NamesWhatATaskEndedWith) {
  EXPECT_EQ(exception_text(nullptr), "");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  // An int does not derive from std::exception, so it takes the catch-all branch.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace qm
