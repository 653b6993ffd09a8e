// The length rules of desktop notifications, against a recording notifier.

#include "desktop/notifications.h"

#include <gtest/gtest.h>

#include "testing/notifier_fake.h"

namespace qm::desktop {
namespace {

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(NotificationRulesTest, Table) {
  // One code point in four bytes: 80 of them make 320 bytes, so that case passes only while the
  // limit counts characters.
  const std::string four_byte = "\xF0\x9F\x98\x80";
  // U+3000 lies outside ASCII, so a trim that knew only ASCII blanks would let this body through.
  const std::string ideographic_space = "\xE3\x80\x80";
  struct Case {
    const char* name;
    std::string title;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"80 and 300", std::string(80, 't'), std::string(300, 'b'), true},
      {"81 title", std::string(81, 't'), "b", false},
      {"301 body", "t", std::string(301, 'b'), false},
      {"80 four-byte characters", repeat(four_byte, 80), repeat(four_byte, 300), true},
      {"81 four-byte characters", repeat(four_byte, 81), "b", false},
      {"empty title", "", "body", true},
      {"blank body", "t", " \t\r\n ", false},
      {"ideographic spaces", "t", repeat(ideographic_space, 3), false},
      {"empty body", "t", "", false},
      {"spaces around", "t", "  b  ", true},
  };
  for (const Case& c : cases) {
    // New for each case, so a notification shown by one case can't be counted in the next.
    platform::FakeNotifier notifier;
    Status s = send_desktop_notification(notifier, c.title, c.body);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (c.ok) {
      // Asserted because the next line indexes the first entry; a failure here ends the test with
      // the later cases unrun.
      ASSERT_EQ(notifier.shown().size(), 1u) << c.name;
      EXPECT_EQ(notifier.shown()[0].second, c.body) << c.name << ": passed on untrimmed";
    } else {
      EXPECT_EQ(s.error().key, "native.notificationLengthInvalid") << c.name;
      EXPECT_TRUE(notifier.shown().empty()) << c.name;
    }
  }
}

TEST(NotificationRulesTest, ARefusalIsAnsweredNotHidden) {
  platform::FakeNotifier notifier;
  // The title and body used here pass the check, so the error can come only from the notifier.
  notifier.answer_with(fail("test server refuses"));
  Status s = send_desktop_notification(notifier, "t", "b");
  // Stops here on success, since error() may be read only from a failed status.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().key, "test server refuses");
}

}  // namespace
}  // namespace qm::desktop
