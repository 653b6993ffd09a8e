// KConfig files as lines: a change touches only the lines of its entry, and
// the flags that make an entry, a group or a file immutable are seen.

#include <gtest/gtest.h>

#include "platform/kconfig_text.h"

namespace qm::platform {
namespace {

constexpr std::string_view kGroup = "Proxy Settings";

// A failed parse is recorded without stopping the test, and the empty text returned in its place
// lets the remaining checks run instead of reading a result that is not there.
KConfigText parsed(std::string_view text) {
  auto t = KConfigText::parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : KConfigText{};
}

TEST(KConfigText, ATextComesBackByteForByte) {
  // Covers a lone line feed, a missing final one, carriage returns, spaces around the equals sign
  // and trailing blank lines.
  for (std::string_view text : {"", "\n", "a=1", "a=1\n", "# c\n\n[G]\r\nk = v \r\n\n\n", "[$i]\n[G][$i]\nk[$i]=1"}) {
    EXPECT_EQ(parsed(text).text(), text);
  }
  // The length of 3 keeps the NUL in the string; built from the literal alone it would stop at
  // "a=".
  EXPECT_FALSE(KConfigText::parse(std::string("a=\0", 3)));
  EXPECT_FALSE(KConfigText::parse(std::string(KConfigText::kMaxBytes + 1, 'a')));
}

TEST(KConfigText, TheLastLineOfAKeyInAnySectionOfTheGroupWins) {
  // "[Proxy Settings][Nested]" is a group of its own, so its 8 does not count. The group's lines
  // give 0 and then 2, and the later one wins although it stands in a second section.
  KConfigText t = parsed(
      "[Proxy Settings]\nProxyType=0\nhttpProxy[de]=translated\n[Other]\nProxyType=7\n"
      "[Proxy Settings][Nested]\nProxyType=8\n[Proxy Settings]\n  ProxyType = 2 \nNoProxyFor=\\sa\\\\b\n");
  EXPECT_EQ(t.value(kGroup, "ProxyType"), "2");
  EXPECT_EQ(t.entry_line(kGroup, "ProxyType"), "  ProxyType = 2 ");
  EXPECT_EQ(t.value(kGroup, "httpProxy"), std::nullopt) << "a translation is not the entry";
  EXPECT_EQ(t.value(kGroup, "NoProxyFor"), " a\\b");
  EXPECT_EQ(t.value("Other", "ProxyType"), "7");
}

TEST(KConfigText, ImmutableMarksAreFound) {
  struct Case {
    const char* text;
    bool file, group, entry;
  };
  // The flag on the earlier ProxyType line counts even though the later line supplies the value,
  // and an immutable group does not make entry_immutable true. In the last case "[$i]" follows a
  // header, so it marks neither the file nor the group.
  const Case cases[] = {
      {"[Proxy Settings]\nProxyType=1\n", false, false, false},
      {"[$i]\n[Proxy Settings]\nProxyType=1\n", true, false, false},
      {"[Proxy Settings][$i]\nProxyType=1\n", false, true, false},
      {"[Proxy Settings]\nProxyType[$i]=1\nProxyType=0\n", false, false, true},
      {"[Proxy Settings]\nProxyType[$ie]=1\n", false, false, true},
      {"[Proxy Settings]\nProxyType[$e]=1\n", false, false, false},
      {"[Other][$i]\n[Proxy Settings]\nhttpProxy[$i]=x\n", false, false, false},
      {"[Proxy Settings]\n[$i]\n", false, false, false},
  };
  for (const Case& c : cases) {
    KConfigText t = parsed(c.text);
    EXPECT_EQ(t.file_immutable(), c.file) << c.text;
    EXPECT_EQ(t.group_immutable(kGroup), c.group) << c.text;
    EXPECT_EQ(t.entry_immutable(kGroup, "ProxyType"), c.entry) << c.text;
  }
}

TEST(KConfigText, ChangesTouchOnlyTheirLines) {
  struct Case {
    const char* before;
    const char* after;
  };
  // A new group gets one blank line in front unless the text is empty or already ends with one. A
  // new key goes before the blank lines that close its section, and a replaced line loses its
  // carriage return.
  const Case cases[] = {
      {"", "[Proxy Settings]\nProxyType=1\n"},
      {"# mine\n[General]\nx=1", "# mine\n[General]\nx=1\n\n[Proxy Settings]\nProxyType=1\n"},
      {"[General]\nx=1\n\n", "[General]\nx=1\n\n[Proxy Settings]\nProxyType=1\n"},
      {"[Proxy Settings]\nProxyType = 0\r\nhttpProxy=\n\n[Next]\n",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=\n\n[Next]\n"},
      {"[Proxy Settings]\n# note\nAuthMode=0\n\n[Next]\ny=2\n",
       "[Proxy Settings]\n# note\nAuthMode=0\nProxyType=1\n\n[Next]\ny=2\n"},
  };
  for (const Case& c : cases) {
    KConfigText t = parsed(c.before);
    t.set_value(kGroup, "ProxyType", "1");
    EXPECT_EQ(t.text(), c.after) << c.before;
  }
  KConfigText escaped = parsed("");
  escaped.set_value(kGroup, "NoProxyFor", " a\\b ");
  EXPECT_EQ(escaped.entry_line(kGroup, "NoProxyFor"), "NoProxyFor=\\sa\\\\b\\s");
  EXPECT_EQ(escaped.value(kGroup, "NoProxyFor"), " a\\b ");
}

TEST(KConfigText, AnAddedGroupGoesAgainExactly) {
  for (std::string_view before : {"", "[General]\nx=1", "[General]\nx=1\n", "[General]\nx=1\n\n", "# only"}) {
    KConfigText t = parsed(before);
    // Both answers are taken before set_value, because adding the group changes how the text ends
    // and the undo needs the earlier state.
    bool blank_before = !t.ends_with_blank_line();
    bool line_feed = t.ends_with_line_feed();
    t.set_value(kGroup, "ProxyType", "1");
    t.set_value(kGroup, "httpProxy", "http://127.0.0.1 2080");
    t.remove_entry(kGroup, "ProxyType");
    t.remove_entry(kGroup, "httpProxy");
    ASSERT_TRUE(t.remove_group_if_empty(kGroup, blank_before)) << before;
    // For "[General]\nx=1" this takes away the final line feed that adding the group brought.
    t.set_ends_with_line_feed(line_feed);
    EXPECT_EQ(t.text(), before);
  }
  KConfigText kept = parsed("[Proxy Settings]\nAuthMode=0\n");
  EXPECT_FALSE(kept.remove_group_if_empty(kGroup, false)) << "a group with entries of its own stays";
}

}  // namespace
}  // namespace qm::platform
