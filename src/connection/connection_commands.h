#pragma once

// The front end's question where the connection stands. It waits for the
// Core lock (no busy answer); a poisoned lock answers kPoisonedLockText.

#include "base/json.h"
#include "base/result.h"
#include "connection/core.h"

namespace qm {

namespace host {
struct Invoke;
}  // namespace host

// connection_state (blocking): the ConnectionSnapshot of the Core.
Result<Json> connection_state(host::Invoke& call);

}  // namespace qm
