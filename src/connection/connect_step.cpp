/*
 * Decides what a connect does next, from a state and an event alone, and keeps nothing between
 * calls. connect_step lets a final stage stand, then goes by the event: a success asks after() for
 * the next stage, a failure asks undo() for the clean-up of the stage being left. go() builds each
 * answer and enter() adds the work of a stage to run. The caller hands `next` back with the
 * outcome of the actions until is_final holds.
 */
#include "connection/connect_step.h"

namespace qm {

namespace {

using CA = ConnectAction;
using CS = ConnectStage;

// Copies the state and changes the stage alone, so `mode` and `arm_guard` reach the later stages
// that branch on them.
ConnectTransition go(const ConnectState& state, ConnectStage next, std::vector<ConnectAction> actions) {
  ConnectState moved = state;
  moved.stage = next;
  return ConnectTransition{moved, std::move(actions)};
}

// A final stage has no work of its own: kDone at kFinish answers kConnected with an empty list.
ConnectTransition enter(const ConnectState& state, ConnectStage next) {
  if (is_final(next)) return go(state, next, {});
  return go(state, next, {CA::kRunStage});
}

// The stage after `stage` has done its work.
ConnectStage after(const ConnectState& state) {
  switch (state.stage) {
    case CS::kStart: return CS::kCheckStore;
    case CS::kCheckStore: return CS::kReadProfile;
    case CS::kReadProfile: return CS::kCheckConflict;
    case CS::kCheckConflict: return CS::kWriteConfig;
    case CS::kWriteConfig: return CS::kLocateCore;
    case CS::kLocateCore: return CS::kFreePort;
    case CS::kFreePort: return CS::kStartCore;
    case CS::kStartCore: return CS::kWaitPort;
    // Only the TUN service hosts a core, and only in TUN mode.
    case CS::kWaitPort: return state.mode == ConnectionMode::kTun ? CS::kWaitReady : CS::kVerify;
    case CS::kWaitReady: return CS::kVerify;
    // kManual and kTun pass over kApplyProxy, which is why undo() gives a proxy back in system
    // mode only.
    case CS::kVerify: return state.mode == ConnectionMode::kSystem ? CS::kApplyProxy : CS::kWaitEgress;
    case CS::kApplyProxy: return CS::kWaitEgress;
    // Reads the flag and not the mode, as connect_start has already folded the mode and the
    // pending switch into it.
    case CS::kWaitEgress: return state.arm_guard ? CS::kArmGuard : CS::kFinish;
    case CS::kArmGuard: return CS::kFinish;
    case CS::kFinish: return CS::kConnected;
    case CS::kConnected: return CS::kConnected;
    case CS::kFailed: return CS::kFailed;
  }
  // Reached only by a value outside the enumerators, which then ends the connect.
  return CS::kFailed;
}

// What a failure at `state` takes back. The port check's refusal and the
// system proxy's are their own status line already; a hosted core that
// never got ready leaves the status line to the caller.
std::vector<ConnectAction> undo(const ConnectState& state) {
  bool system = state.mode == ConnectionMode::kSystem;
  switch (state.stage) {
    case CS::kCheckStore:
    case CS::kCheckConflict:
    case CS::kLocateCore:
    case CS::kStartCore:
      return {CA::kFail};
    case CS::kFreePort:
      return {CA::kFailUnlogged};
    case CS::kWaitPort:
    case CS::kArmGuard:
      return {CA::kStopCore, CA::kFail};
    case CS::kWaitReady:
      return {CA::kMarkFailed};
    case CS::kApplyProxy:
      // The list is carried out in order: the proxy is given back before the core stops, so the
      // system proxy is not left pointing at a stopped core in between.
      return {CA::kRestoreProxy, CA::kStopCore, CA::kFailUnlogged};
    case CS::kWaitEgress:
      if (system) return {CA::kRestoreProxy, CA::kStopCore, CA::kFail};
      return {CA::kStopCore, CA::kFail};
    // What these stages answer needs nothing taken back here: the caller's
    // clean-up of a failed connect covers it.
    case CS::kStart:
    case CS::kReadProfile:
    case CS::kWriteConfig:
    case CS::kVerify:
    case CS::kFinish:
    case CS::kConnected:
    case CS::kFailed:
      return {};
  }
  return {};
}

}  // namespace

ConnectState connect_start(ConnectionMode mode, bool switch_pending) {
  // kTun with no switch pending gives true; kTun with one pending, and both other modes, give
  // false.
  return ConnectState{CS::kStart, mode, mode == ConnectionMode::kTun && !switch_pending};
}

bool is_final(ConnectStage stage) { return stage == CS::kConnected || stage == CS::kFailed; }

ConnectTransition connect_step(const ConnectState& state, ConnectEvent event) {
  // Comes before the event is looked at, so a late kFailed at kConnected cannot ask for kStopCore.
  if (is_final(state.stage)) return go(state, state.stage, {});
  bool at_start = state.stage == CS::kStart;
  switch (event) {
    case ConnectEvent::kBegin:
      if (!at_start) return go(state, CS::kFailed, {});
      return enter(state, after(state));
    case ConnectEvent::kDone:
      // Without this check a kDone at kStart would enter kCheckStore as if the connect had begun.
      if (at_start) return go(state, CS::kFailed, {});
      return enter(state, after(state));
    case ConnectEvent::kFailed:
      // undo() needs the state being left: asked about kFailed it would answer an empty list.
      return go(state, CS::kFailed, undo(state));
    case ConnectEvent::kMissingSetUp:
      return go(state, CS::kFailed, {});
  }
  return go(state, CS::kFailed, {});
}

std::string_view connect_name(ConnectStage stage) {
  switch (stage) {
    case CS::kStart: return "start";
    case CS::kCheckStore: return "check_store";
    case CS::kReadProfile: return "read_profile";
    case CS::kCheckConflict: return "check_conflict";
    case CS::kWriteConfig: return "write_config";
    case CS::kLocateCore: return "locate_core";
    case CS::kFreePort: return "free_port";
    case CS::kStartCore: return "start_core";
    case CS::kWaitPort: return "wait_port";
    case CS::kWaitReady: return "wait_ready";
    case CS::kVerify: return "verify";
    case CS::kApplyProxy: return "apply_proxy";
    case CS::kWaitEgress: return "wait_egress";
    case CS::kArmGuard: return "arm_guard";
    case CS::kFinish: return "finish";
    case CS::kConnected: return "connected";
    case CS::kFailed: return "failed";
  }
  return "?";
}

// "failed" is also the name of a stage, so a log line needs to say which of the two it shows.
std::string_view connect_name(ConnectEvent event) {
  switch (event) {
    case ConnectEvent::kBegin: return "begin";
    case ConnectEvent::kDone: return "done";
    case ConnectEvent::kFailed: return "failed";
    case ConnectEvent::kMissingSetUp: return "missing_set_up";
  }
  return "?";
}

std::string_view connect_name(ConnectAction action) {
  switch (action) {
    case CA::kRunStage: return "run_stage";
    case CA::kRestoreProxy: return "restore_proxy";
    case CA::kStopCore: return "stop_core";
    case CA::kFail: return "fail";
    case CA::kFailUnlogged: return "fail_unlogged";
    case CA::kMarkFailed: return "mark_failed";
  }
  return "?";
}

}  // namespace qm
