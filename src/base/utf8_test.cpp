#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(Utf8, DecodesAndRefusesByTheStrictRules) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},                  // é
      {"\xE3\x80\x80", true},              // U+3000
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"\xE3\x80", false},                 // cut short
      {"\x80", false},                     // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  std::optional<Utf8Char> ideographic_space = decode_utf8("\xE3\x80\x80x");
  ASSERT_TRUE(ideographic_space);
  EXPECT_EQ(ideographic_space->value, U'\u3000');
  EXPECT_EQ(ideographic_space->length, 3u);
}

TEST(Utf8, LossyRepairReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(lossy_utf8("a\xE3\x80z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, TellsACutCharacterFromABrokenOne) {
  struct Case {
    std::string bytes;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"\xE2\x82", true},           // the euro sign without its last byte
      {"\xF0\x9F\x98", true},       // an emoji one byte short
      {"\xF0", true},               // a lead byte alone
      {"\xE2\x82\xAC", false},       // whole
      {"\xE2x", false},             // broken, not cut
      {"\xE0\x80", false},           // the start of an overlong form
      {"\xED\xA0", false},           // the start of a surrogate
      {"\x80", false},              // a continuation byte
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_cut_utf8_char(c.bytes), c.cut) << c.bytes;
}

TEST(Utf8, AppendsEveryLengthAndDecodesBack) {
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, c);
    std::optional<Utf8Char> back = decode_utf8(out);
    ASSERT_TRUE(back) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(back->value, c);
    EXPECT_EQ(back->length, out.size());
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 \t word \xC2\xA0\n"), "word");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80\xE3\x80\x80"), "");
  EXPECT_EQ(trim_unicode_white_space(" a\xC2\xA0" "b "), "a\xC2\xA0" "b");
  // An invalid tail is kept whole rather than cut inside.
  EXPECT_EQ(trim_unicode_white_space(" x\xE3\x80"), "x\xE3\x80");
}

TEST(Utf8, CountsCharactersAndCutsOnBoundaries) {
  EXPECT_EQ(utf8_length("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9", 4), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80", 3), "");
}

}  // namespace
}  // namespace qm
