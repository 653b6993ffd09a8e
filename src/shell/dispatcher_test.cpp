#include <gtest/gtest.h>

#include "shell/app_context.h"
#include "shell/lib.h"

namespace qm {
namespace {

TEST(Dispatcher, EveryListedCommandIsGrantedToAWindow) {
  auto table = build_command_table();
  auto permissions = build_permission_table();
  for (std::string_view name : table->names()) {
    EXPECT_TRUE(permissions->check(name, "main").has_value()) << name;
  }
  EXPECT_EQ(table->find("detect_other_proxies"), nullptr);
}

}  // namespace
}  // namespace qm
