/*
 * Checks the zstd helpers at their exact size limit and on damaged frames, and the comment
 * stripper on text with comment marks inside strings.
 */
#include "rule_set_format.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(RuleSetFormatTest, ZstdFramesRoundTripWithinTheLimit) {
  std::string text(100000, 'r');
  std::string frame = zstd_compress(text);
  ASSERT_TRUE(has_zstd_magic(frame));
  EXPECT_EQ(zstd_decompress(frame, text.size()).value(), text);
  EXPECT_EQ(zstd_decompress(frame, text.size() - 1).error().key, "zstd.tooLarge");
  // A byte after the frame's end fails just as a cut-off frame does.
  EXPECT_FALSE(zstd_decompress(frame + "x", text.size()));
  EXPECT_FALSE(zstd_decompress(frame.substr(0, frame.size() - 2), text.size()));
  EXPECT_FALSE(has_zstd_magic(std::string("\x28\xB5\x2F", 3)));
}

TEST(RuleSetFormatTest, CommentsGoStringsStay) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A line comment leaves a newline even where the input had none; a block comment leaves one
  // space.
  for (const Case& c :
       {Case{"{\"a\":1} // tail", "{\"a\":1} \n"}, Case{"/* x */{}", " {}"},
        Case{R"({"u":"http://x/*y*/"})", R"({"u":"http://x/*y*/"})"}, Case{R"({"q":"a\"//b"})", R"({"q":"a\"//b"})"}}) {
    EXPECT_EQ(strip_json_comments(c.in).value(), c.out) << c.in;
  }
  EXPECT_FALSE(strip_json_comments("{} /* open"));
}

}  // namespace
}  // namespace qm::core
