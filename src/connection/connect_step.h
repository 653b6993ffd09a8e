#pragma once

// The connect as a pure step: from the stored profile to a core that
// serves, one stage at a time, and what a failure at each stage takes back.
// connect_step knows no record, clock or process; the driver
// (connect_driver.h) carries out the actions it answers and feeds back how
// each went. It is the sequence every start of a core runs: a page's
// connect, the supervisor's restart and both halves of a mode switch.
//
// The stages in order: the desktop's proxy store checked (system mode),
// the stored profile read, the conflict scan answered, the core's
// configuration written, the core's program found, the proxy port freed,
// the core started (CONNECTING), its port open, a hosted core ready (TUN
// mode), the egress check started, the system proxy applied (system mode),
// the egress answered, the kill switch armed (TUN mode without a pending
// switch), CONNECTED.
//
// A failure moves to kFailed with what its stage takes back itself: the
// core stopped once the connect waited for it, the system proxy given back
// once it was applied, and the contract's FAIL with the reason as the
// status line (logged unless the reason is the whole story already, as the
// port check's is). What a stage leaves (the profile's read and the
// configuration's write fail before anything changed; a hosted core that
// never got ready) goes with the caller's clean-up, which follows every
// failed connect. A stage that finds a piece of the client's own set-up
// missing (the TUN service's key, the backup's path) fails with nothing
// taken back here: the caller answers it as it is.

#include <cstdint>
#include <string_view>
#include <vector>

#include "connection/connection_state.h"

namespace qm {

enum class ConnectStage : std::uint8_t {
  kStart,
  kCheckStore,
  kReadProfile,
  kCheckConflict,
  kWriteConfig,
  kLocateCore,
  kFreePort,
  kStartCore,
  kWaitPort,
  kWaitReady,
  kVerify,
  kApplyProxy,
  kWaitEgress,
  kArmGuard,
  kFinish,
  kConnected,  // final: the core serves
  kFailed,     // final: the reason is the driver's
};

// How the last action went.
enum class ConnectEvent : std::uint8_t {
  kBegin,         // nothing ran yet
  kDone,          // the stage's action succeeded
  kFailed,        // it failed
  kMissingSetUp,  // it found a piece of the client's set-up missing
};

enum class ConnectAction : std::uint8_t {
  kRunStage,       // the work of the stage just entered
  // The clean-up of a failure; none of them fails (what goes wrong is logged).
  kRestoreProxy,   // the user's own system proxy back
  kStopCore,       // the core stopped (one that will not stop stays in the record)
  kFail,           // FAIL, the reason as the status line, logged
  kFailUnlogged,   // FAIL, the reason as the status line
  kMarkFailed,     // FAIL only; the caller sets the status line
};

struct ConnectState {
  ConnectStage stage = ConnectStage::kStart;
  ConnectionMode mode = ConnectionMode::kSystem;
  // The kill switch is armed at the end (TUN mode; a pending switch hands
  // the guard over when it finishes instead).
  bool arm_guard = false;
};

// A stage that is not final comes with exactly kRunStage; a final one with
// the clean-up to carry out, in order.
struct ConnectTransition {
  ConnectState next;
  std::vector<ConnectAction> actions;
};

// The state a connect in `mode` starts from.
ConnectState connect_start(ConnectionMode mode, bool switch_pending);

// The next stage after `event` at `state`, and what to do. An event that
// cannot come at that stage (kBegin after the start, anything at the start
// but kBegin) fails the connect with no clean-up; a final stage stays as it
// is. Pure.
ConnectTransition connect_step(const ConnectState& state, ConnectEvent event);

bool is_final(ConnectStage stage);

// "start" ... "failed", "begin" ... "missing_set_up", "run_stage" ...
// "mark_failed": for test names and log details.
std::string_view connect_name(ConnectStage stage);
std::string_view connect_name(ConnectEvent event);
std::string_view connect_name(ConnectAction action);

}  // namespace qm
