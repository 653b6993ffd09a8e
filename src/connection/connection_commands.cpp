#include "connection/connection_commands.h"

#include <memory>

#include "base/message_keys.h"
#include "connection/connection.h"
#include "connection/connection_state.h"
#include "host/app.h"
#include "host/args.h"

namespace qm {

Result<OrderedJson> connection_state(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  CoreGuard locked = core->lock();
  if (locked.poisoned()) return fail(kPoisonedLockText);
  return connection_snapshot(*locked);
}


Result<OrderedJson> connect_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string mode, host::arg<std::string>(call, "mode"));
  if (!is_connection_mode(mode)) return fail(keys::kConnectionModeInvalid);
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  return connect_blocking(call.app ? &call.app->events() : nullptr, *core, mode);
}

Result<OrderedJson> disconnect_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  // Raised before the lock: a connect holding it gives up at its next check.
  if (std::shared_ptr<ConnectInterrupt> interrupt = call.state->get<ConnectInterrupt>()) interrupt->raise();
  return disconnect_blocking(*core);
}

}  // namespace qm
