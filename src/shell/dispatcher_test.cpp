#include <optional>

#include <gtest/gtest.h>

#include "connection/connection_record.h"
#include "host/state_store.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "testing/command_runner.h"
#include "testing/connection_fixture.h"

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

// Right after start the record is held by the start-up work: a page that
// reads the network settings then waits for it (holding no thread) instead
// of being told the connection is busy.
TEST(Dispatcher, NetworkSettingsWaitForTheConnectionRecord) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);
  test::CommandRunner runner(state, 1);
  runner.table() = *build_command_table();

  std::optional<test::HeldLock> held(std::in_place, *record);
  std::shared_ptr<test::CallAnswers> answer = runner.start("load_network_settings");
  ASSERT_TRUE(test::wait_for_waiters(*record, 1)) << "the read queues for the record";
  EXPECT_FALSE(answer->answered());
  held.reset();
  Result<Json> settings = test::answer_of(answer->wait());
  ASSERT_TRUE(settings) << settings.error().key;
  EXPECT_EQ((*settings)["proxyPort"], 2080);
}

}  // namespace
}  // namespace qm
