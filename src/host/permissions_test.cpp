/*
 * Exercises the permission table's lookups and the text of its refusals. A call passes only if the
 * key matches exactly, the window label is known and that window's bit is set in the entry; each
 * other case must give the same kind of message, which echoes a bounded, escaped name.
 */
#include "host/permissions.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::host {
namespace {

// The entry with kNoWindow is a defined name that no window may call.
constexpr PermissionEntry kEntries[] = {
    {"connect", kMainWindow},
    {"connection_traffic", kMainWindow | kSpeedWindow},
    {"detect_other_proxies", kNoWindow},
    {"plugin:window|set_always_on_top", kSpeedWindow},
};

// The table keeps its own keys: entries built from names that go before it
// (a command table's) still check.
TEST(PermissionTable, OutlivesTheTextOfItsEntries) {
  // Optional, because the table must be built inside the inner block yet outlive it, and it cannot
  // be copied out.
  std::optional<PermissionTable> table;
  {
    // Listed out of order on purpose of the last check: sorting must bring "connection_traffic" to
    // the front.
    std::vector<std::string> names = {"read_logs", "connection_traffic"};
    const PermissionEntry entries[] = {{names[0], kMainWindow}, {names[1], kMainWindow | kSpeedWindow}};
    table.emplace(entries);
  }
  EXPECT_TRUE(table->check("read_logs", "main").has_value());
  EXPECT_FALSE(table->check("read_logs", "speed").has_value());
  EXPECT_TRUE(table->check("connection_traffic", "speed").has_value());
  EXPECT_EQ(table->entries().front().key, "connection_traffic");
}

TEST(PermissionTable, ChecksEachWindowAgainstItsGrants) {
  PermissionTable table(kEntries);
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
  // Keys and labels are case-sensitive. "Connect" matches no key, "Main" and "other" map to no
  // window bit, and "unknown_command" sorts past the last entry.
  const Case cases[] = {
      {"connect", "main", true},
      {"connect", "speed", false},
      {"connection_traffic", "speed", true},
      {"connection_traffic", "main", true},
      {"detect_other_proxies", "main", false},
      {"plugin:window|set_always_on_top", "main", false},
      {"plugin:window|set_always_on_top", "speed", true},
      {"Connect", "main", false},
      {"connect", "Main", false},
      {"connect", "other", false},
      {"unknown_command", "main", false},
  };
  for (const Case& c : cases) {
    Status s = table.check(c.key, c.window);
    EXPECT_EQ(s.has_value(), c.allowed) << c.key << " from " << c.window;
    if (!s) {
      EXPECT_EQ(s.error().key, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(PermissionTable, ARefusalEchoesTheNameCutShortAndEscaped) {
  PermissionTable table(kEntries);
  // The zero byte is added as a counted string, since inside a literal it would end the text.
  std::string huge = std::string("rm_rf") + std::string(1, '\0') + std::string(1024 * 1024, 'x');
  Status refused = table.check(huge, "main");
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().key;
  // The fixed words take 27 characters, which leaves at most 100 for the shortened name with its
  // escapes and dots.
  EXPECT_LT(text.size(), 128u);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_TRUE(text.starts_with("Command rm_rf\\x00xxx")) << text;
  EXPECT_TRUE(text.ends_with("... not allowed by ACL")) << text;
  EXPECT_EQ(not_allowed_text("a\r\nb"), "Command a\\x0d\\x0ab not allowed by ACL");
}

}  // namespace
}  // namespace qm::host
