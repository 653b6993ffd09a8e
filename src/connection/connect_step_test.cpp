// The connect's pure step: the stages each mode goes through, and what a
// failure at each stage takes back.

#include "connection/connect_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using CA = ConnectAction;
using CS = ConnectStage;
using CM = ConnectionMode;

// Joins the names with single spaces, so one string comparison covers both content and order; an
// empty list gives "". The std::string conversion is needed because a string_view cannot be
// appended to a char pointer with +.
std::string names(const std::vector<ConnectAction>& actions) {
  std::string out;
  for (ConnectAction action : actions) out += (out.empty() ? "" : " ") + std::string(connect_name(action));
  return out;
}

// Every stage succeeds: the stages in the order they ran.
std::string success_path(ConnectState state) {
  std::string ran;
  ConnectTransition step = connect_step(state, ConnectEvent::kBegin);
  // The longest path, TUN with the guard, runs 13 stages. The bound of 32 ends the loop if the
  // stages ever form a cycle, and the kConnected check below then reports it.
  for (int guard = 0; guard < 32 && !is_final(step.next.stage); ++guard) {
    EXPECT_EQ(names(step.actions), "run_stage") << connect_name(step.next.stage);
    ran += (ran.empty() ? "" : " ") + std::string(connect_name(step.next.stage));
    step = connect_step(step.next, ConnectEvent::kDone);
  }
  EXPECT_EQ(step.next.stage, CS::kConnected);
  EXPECT_TRUE(step.actions.empty());
  return ran;
}

// Compares the whole path as one string, so a stage that is missing, added or out of order fails
// the case.
TEST(ConnectStep, EachModeGoesThroughItsOwnStages) {
  struct Case {
    const char* name;
    ConnectionMode mode;
    bool switch_pending;
    std::string stages;
  };
  // The eight stages before the modes part: after() first looks at the mode when it leaves
  // kWaitPort.
  const std::string common = "check_store read_profile check_conflict write_config locate_core free_port start_core wait_port";
  const Case cases[] = {
      {"system", CM::kSystem, false, common + " verify apply_proxy wait_egress finish"},
      {"system with a switch pending", CM::kSystem, true, common + " verify apply_proxy wait_egress finish"},
      {"manual", CM::kManual, false, common + " verify wait_egress finish"},
      {"tun", CM::kTun, false, common + " wait_ready verify wait_egress arm_guard finish"},
      // The switch's end hands the guard over instead.
      {"tun with a switch pending", CM::kTun, true, common + " wait_ready verify wait_egress finish"},
  };
  for (const Case& c : cases) {
    // The state comes from connect_start, so its choice of `arm_guard` is tested along with the
    // path.
    EXPECT_EQ(success_path(connect_start(c.mode, c.switch_pending)), c.stages) << c.name;
  }
}

// Puts the state straight at each stage instead of walking there, so a row depends on undo() and
// not on the order of stages. An empty string means that no action is answered.
TEST(ConnectStep, AFailureTakesBackWhatItsStageChanged) {
  struct Case {
    ConnectStage stage;
    ConnectionMode mode;
    std::string undo;
  };
  const Case cases[] = {
      {CS::kCheckStore, CM::kSystem, "fail"},
      {CS::kReadProfile, CM::kSystem, ""},
      {CS::kCheckConflict, CM::kSystem, "fail"},
      {CS::kWriteConfig, CM::kSystem, ""},
      {CS::kLocateCore, CM::kManual, "fail"},
      // The port check's refusal is the status line already.
      {CS::kFreePort, CM::kManual, "fail_unlogged"},
      {CS::kStartCore, CM::kTun, "fail"},
      {CS::kWaitPort, CM::kSystem, "stop_core fail"},
      {CS::kWaitPort, CM::kTun, "stop_core fail"},
      {CS::kWaitReady, CM::kTun, "mark_failed"},
      {CS::kApplyProxy, CM::kSystem, "restore_proxy stop_core fail_unlogged"},
      {CS::kWaitEgress, CM::kSystem, "restore_proxy stop_core fail"},
      {CS::kWaitEgress, CM::kManual, "stop_core fail"},
      {CS::kWaitEgress, CM::kTun, "stop_core fail"},
      {CS::kArmGuard, CM::kTun, "stop_core fail"},
      {CS::kFinish, CM::kManual, ""},
  };
  for (const Case& c : cases) {
    // Sets the guard flag for TUN as a connect without a pending switch would; undo() does not
    // read it.
    ConnectState at{c.stage, c.mode, c.mode == CM::kTun};
    ConnectTransition failed = connect_step(at, ConnectEvent::kFailed);
    EXPECT_EQ(failed.next.stage, CS::kFailed) << connect_name(c.stage);
    // The mode has to outlive the failure, since go() changes nothing but the stage.
    EXPECT_EQ(failed.next.mode, c.mode);
    EXPECT_EQ(names(failed.actions), c.undo) << connect_name(c.stage) << " in " << contract_name(c.mode);
    // A piece of the client's set-up missing is answered as it is.
    ConnectTransition missing = connect_step(at, ConnectEvent::kMissingSetUp);
    // The same state with the other event: kWaitEgress in system mode answers three actions to
    // kFailed but none here, so the two events cannot be swapped unnoticed.
    EXPECT_EQ(missing.next.stage, CS::kFailed) << connect_name(c.stage);
    EXPECT_TRUE(missing.actions.empty()) << connect_name(c.stage);
  }
}

// Covers both ends of the path and a repeated begin: an event that does not fit fails a running
// connect but leaves a finished one as it is.
TEST(ConnectStep, EventsOutOfOrderFailWithoutTouchingAnything) {
  ConnectState start = connect_start(CM::kSystem, false);
  ConnectTransition done_first = connect_step(start, ConnectEvent::kDone);
  EXPECT_EQ(done_first.next.stage, CS::kFailed);
  EXPECT_TRUE(done_first.actions.empty());

  // At kWaitPort a plain failure would answer "stop_core fail", so the empty list below shows that
  // a second kBegin does not go through undo().
  ConnectState waiting{CS::kWaitPort, CM::kSystem, false};
  ConnectTransition begun_again = connect_step(waiting, ConnectEvent::kBegin);
  EXPECT_EQ(begun_again.next.stage, CS::kFailed);
  EXPECT_TRUE(begun_again.actions.empty());

  // All eight pairs of final stage and event: kConnected stays even on kFailed, and kFailed cannot
  // be left by a new kBegin.
  for (ConnectStage final_stage : {CS::kConnected, CS::kFailed}) {
    for (ConnectEvent event : {ConnectEvent::kBegin, ConnectEvent::kDone, ConnectEvent::kFailed, ConnectEvent::kMissingSetUp}) {
      ConnectTransition stays = connect_step(ConnectState{final_stage, CM::kTun, true}, event);
      EXPECT_EQ(stays.next.stage, final_stage) << connect_name(event);
      EXPECT_TRUE(stays.actions.empty()) << connect_name(event);
    }
  }
}

}  // namespace
}  // namespace qm
