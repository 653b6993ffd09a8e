/*
 * Creates the shared connection record, locks it, and turns it into the snapshot sent out as a
 * state event. The two lock helpers end in fatal() on a poisoned record instead of handing it on.
 * The functions that take a Core do no locking of it, so their caller must hold its lock.
 */
#include "connection/core.h"

#include <algorithm>
#include <chrono>

#include "base/fatal.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "host/events.h"

namespace qm {

namespace {

// Traffic held back while no core of ours serves: the service blocks, and
// either a switch is under way or the slot is empty.
bool traffic_held(const Core& core) {
  // A pending switch counts even while the slot is still filled.
  return core.traffic_blocked && (core.switch_pending || !core.core.has_value());
}

}  // namespace

std::shared_ptr<CoreLock> make_initial_core(ConnectionDeps deps) {
  auto core = std::make_shared<CoreLock>();
  core->lock()->deps = std::move(deps);
  return core;
}

ConnectInterrupt share_interrupt(CoreLock& core) {
  CoreGuard locked = core.lock();
  if (locked.poisoned()) fatal("fresh core lock");
  return ConnectInterrupt(locked->interrupt, locked->wake);
}

CoreGuard lock_core_state(CoreLock& core) {
  CoreGuard locked = core.lock();
  if (locked.poisoned()) fatal("connection state lock");
  return locked;
}

void append_log(Core& core, std::string_view message) { append_log_line(*core.logs, message); }

ConnectionSnapshot take_connection_snapshot(const Core& core) {
  ConnectionSnapshot snapshot;
  snapshot.mode = core.mode;
  snapshot.phase = core.state;
  snapshot.message = core.message;
  if (core.logs) snapshot.logs = core.logs->lines();
  snapshot.blocked = traffic_held(core);
  snapshot.guarded = core.traffic_blocked && core.guard_armed;
  bool up = core.state == ConnectionState::kConnected || core.state == ConnectionState::kReconnecting;
  if (up && core.connected_at) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - *core.connected_at);
    // Clamped before the cast, since a negative age would wrap to a huge unsigned number.
    snapshot.connected_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, age.count()));
  }
  // While RECONNECTING the age is still given, but the selections stay empty.
  if (core.state == ConnectionState::kConnected) snapshot.selections = core.selections;
  return snapshot;
}

OrderedJson connection_snapshot(const Core& core) { return serialize_connection_snapshot(take_connection_snapshot(core)); }

void emit_connection_state(host::EventHub& events, const Core& core) {
  events.emit("connection://state", connection_snapshot(core));
}

void mark_guard_blocking(Core& core) {
  if (!traffic_held(core)) return;
  // The message in place becomes the `error` value of the new one, so the failure has to be stored
  // first, and a second call would nest the text.
  core.message = message_with_values(keys::kTunGuardBlocking, {{"error", core.message}});
}

}  // namespace qm
