#pragma once

// The connection's commands: connect, disconnect, and the front end's
// question where the connection stands.

#include "base/json.h"
#include "base/result.h"
#include "connection/core.h"

namespace qm {

namespace host {
struct Invoke;
}  // namespace host

// connect {mode} and disconnect (blocking): see connection.h. disconnect
// raises the interrupt before it waits for the lock, so a connect holding
// it gives up at its next check.
Result<OrderedJson> connect_command(host::Invoke& call);
Result<OrderedJson> disconnect_command(host::Invoke& call);

// connection_state (blocking): the ConnectionSnapshot of the Core. Waits for
// the Core lock (no busy answer); a poisoned lock answers kPoisonedLockText.
Result<OrderedJson> connection_state(host::Invoke& call);

}  // namespace qm
