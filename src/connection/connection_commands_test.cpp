#include "connection/connection_commands.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "host/invoke.h"
#include "host/state_store.h"
#include "testing/connection_fixture.h"

namespace qm {
namespace {

TEST(ConnectionStateCommand, WaitsForTheRecordAndAnswersItsSnapshot) {
  std::shared_ptr<CoreLock> core = make_initial_core();
  auto state = std::make_shared<host::StateStore>();
  state->manage<CoreLock>(core);
  std::optional<test::HeldLock> connect(std::in_place, *core);
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connect.reset();
  });
  host::Invoke call = test::command_call(state, "connection_state");
  Result<Json> answer = connection_state(call);
  finish.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["phase"], "IDLE");
  EXPECT_EQ((*answer)["message"], "native.noSubscriptionImported");
}

}  // namespace
}  // namespace qm
