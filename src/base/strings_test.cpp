#include "base/strings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

TEST(Strings, Base64MatchesTheStandardVectors) {
  // RFC 4648 section 10.
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
}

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

TEST(ExceptionText, NamesWhatATaskEndedWith) {
  EXPECT_EQ(exception_text(nullptr), "");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace qm
