#pragma once

// Children of ours whose owner stopped waiting for them (a dropped core
// handle, an opener that outlived its caller's wait): one thread of the
// process reaps them as they end, so none lingers as a zombie and none is
// ever signalled again by number.
//
// The thread starts with the first adoption, ends when nothing is left, and
// is owned: stop_child_reaper (also run when the process exits) wakes and
// joins it. Children still running then are left to the system, which reaps
// them once this process has gone. Safe from any thread.

#include "platform/process.h"

namespace qm::platform {

// Hands `pid`, an unreaped child of ours, to the reaper. After a stop it is
// reaped once, without waiting, if it has ended already.
void adopt_child(ProcessId pid);

// Wakes and joins the reaper's thread; later adoptions only reap children
// that have ended. Idempotent.
void stop_child_reaper();

}  // namespace qm::platform
