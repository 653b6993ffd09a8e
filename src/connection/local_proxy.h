#pragma once

// What the rest of the client needs to know about the local proxy: whether
// the connection is up, on which port the core serves, and the proxy URL to
// send requests through. Callers outside the connection read it here instead
// of locking the record and picking its fields themselves, so the record's
// shape and lock rules stay inside this folder.

#include <cstdint>
#include <optional>
#include <string>

#include "base/poison_mutex.h"
#include "connection/connection_state.h"

namespace qm {

struct Core;
using CoreLock = PoisonMutex<Core>;

// A copy taken under the record's lock; it does not follow later changes.
struct LocalProxy {
  ConnectionState state = ConnectionState::kIdle;
  std::uint16_t port = 0;

  bool connected() const { return state == ConnectionState::kConnected; }
  // "http://127.0.0.1:<port>" (net/local_proxy_url.h).
  std::string url() const;
};

// REQUIRES: the caller holds the Core lock.
LocalProxy local_proxy_of(const Core& core);

// Never waits: nothing while the lock is held (a connect, a stop, a mode
// switch) or poisoned, so a caller on the event loop or a tray pass never
// blocks behind a connect.
std::optional<LocalProxy> try_local_proxy(CoreLock& core);

}  // namespace qm
