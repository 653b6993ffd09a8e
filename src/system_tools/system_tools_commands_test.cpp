// The area's commands that read the record wait for its lock without a pool
// thread: a connect holds it for up to 35 s, and the page's other calls
// must not queue behind the waits meanwhile.

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "connection/connection_record.h"
#include "host/state_store.h"
#include "system_tools/port_commands.h"
#include "system_tools/system_tools.h"
#include "system_tools/system_tools_commands.h"
#include "testing/command_runner.h"
#include "testing/connection_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(SystemToolsCommands, ServiceCommandsNeverWaitAndPortCommandsWaitWithoutAPoolThread) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);
  state->manage(test::published_of(*record));
  state->manage(std::make_shared<SystemTools>());
  state->manage(std::make_shared<Reclaimer>());
  test::CommandRunner runner(state, 1);  // ONE blocking thread
  register_system_tools_commands(runner.table());
  runner.table().add_blocking("blocking_probe", [](host::Invoke&) -> Result<Json> { return Json("free"); });

  std::optional<test::HeldLock> connect(std::in_place, *record);
  // The service commands read the published view: a fresh record has no
  // key file, and a held one is not waited for.
  for (const char* cmd : {"install_tun_service", "uninstall_tun_service", "tun_service_status"}) {
    Result<Json> answer = runner.run(cmd, Json::object(), 10s);
    ASSERT_FALSE(answer) << cmd;
    EXPECT_EQ(answer.error().key, "native.appDirNotFound") << cmd;
  }
  std::vector<std::shared_ptr<test::CallAnswers>> waiting;
  waiting.push_back(runner.start("inspect_proxy_port"));
  waiting.push_back(runner.start("release_proxy_port", {{"token", "0123"}}));
  ASSERT_TRUE(test::wait_for_waiters(*record, waiting.size())) << "every call queues for the lock";
  EXPECT_EQ(runner.run("blocking_probe", Json::object(), 10s), Json("free"));
  for (const auto& call : waiting) EXPECT_FALSE(call->answered());

  connect.reset();
  // A fresh record has no profile: each call answers so.
  std::vector<std::string> answers;
  for (const auto& call : waiting) {
    Result<Json> answer = test::answer_of(call->wait());
    answers.push_back(answer ? answer->dump() : answer.error().key);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"native.importSubscriptionFirst", "native.importSubscriptionFirst"}));
}

}  // namespace
}  // namespace qm
