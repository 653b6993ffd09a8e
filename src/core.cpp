/*
 * Creates the shared, lock-guarded connection state and hands out its guard or its interrupt; a
 * poisoned lock goes to fatal() and is not reported to the caller as an error.
 */
#include "core.h"

#include "fatal.h"

namespace qm {

std::shared_ptr<CoreLock> make_initial_core() { return std::make_shared<CoreLock>(); }

ConnectInterrupt share_interrupt(CoreLock& core) {
  CoreGuard locked = core.lock();
  if (locked.poisoned()) fatal("fresh core lock");
  return ConnectInterrupt(locked->interrupt);
}

CoreGuard lock_core_state(CoreLock& core) {
  CoreGuard locked = core.lock();
  if (locked.poisoned()) fatal("connection state lock");
  return locked;
}

void append_log(Core& core, std::string_view message) { append_log_line(*core.logs, message); }

}  // namespace qm
