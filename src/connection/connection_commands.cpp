#include "connection/connection_commands.h"

#include <memory>

#include "connection/connection_state.h"
#include "host/args.h"

namespace qm {

Result<Json> connection_state(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  CoreGuard locked = core->lock();
  if (locked.poisoned()) return fail(kPoisonedLockText);
  return connection_snapshot(*locked);
}

}  // namespace qm
