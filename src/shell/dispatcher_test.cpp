#include <gtest/gtest.h>

#include "shell/app_context.h"
#include "shell/lib.h"

namespace qm {
namespace {

// Names the dispatcher must treat as unknown whatever the table holds: no
// command has 24 characters, and none is shorter than 7 or longer than 26.
TEST(Dispatcher, NamesOutsideTheKnownLengthsAreUnknownWithoutALookup) {
  host::CommandTable table;
  table.add_sync(std::string(24, 'x'), [](host::Invoke&) -> Result<Json> { return Json(nullptr); });
  table.add_sync("abcdef", [](host::Invoke&) -> Result<Json> { return Json(nullptr); });
  for (const std::string& name : {std::string(24, 'x'), std::string("abcdef"), std::string(27, 'y')}) {
    host::Invoke call;
    call.cmd = name;
    EXPECT_FALSE(app_invoke_handler(table, call)) << name;
  }
}

TEST(Dispatcher, EveryListedCommandIsGrantedToAWindow) {
  auto table = build_command_table();
  auto permissions = build_permission_table();
  for (std::string_view name : table->names()) {
    EXPECT_TRUE(permissions->check(name, "main").has_value()) << name;
    EXPECT_GE(name.size(), 7u);
    EXPECT_LE(name.size(), 26u);
  }
  EXPECT_EQ(table->find("detect_other_proxies"), nullptr);
}

}  // namespace
}  // namespace qm
