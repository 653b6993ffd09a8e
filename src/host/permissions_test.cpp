#include "host/permissions.h"

#include <gtest/gtest.h>

namespace qm::host {
namespace {

constexpr PermissionEntry kEntries[] = {
    {"connect", kMainWindow},
    {"connection_traffic", kMainWindow | kSpeedWindow},
    {"detect_other_proxies", kNoWindow},
    {"plugin:window|set_always_on_top", kSpeedWindow},
};

TEST(PermissionTable, ChecksEachWindowAgainstItsGrants) {
  PermissionTable table(kEntries);
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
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

}  // namespace
}  // namespace qm::host
