#pragma once

// The record's interrupt: how a disconnect or the exit reaches a connect
// that waits (for its core, its port, the egress answer) without the
// record's lock. It is a std::stop_source; every wait of a connect
// takes its std::stop_token, and a std::stop_callback on the source notifies
// the record's wake signal, so a wait blocked there (wake_signal.h) sees the
// stop at once, whoever requests it.
//
// A stop_source cannot be taken back, but the record's interrupt is lowered
// again after a stop and at the next connect: rearm() puts a fresh source in
// place of a raised one. Every copy of a ConnectInterrupt is a handle of the
// same slot, so a handle given out once (the managed state) always raises
// the current source. Safe from any thread; only a holder of the record's
// lock with no connect under way (record_operation.h) calls rearm(), so no
// connect is waiting on the token it replaces.
// No fast path: a wait looks at its token (one atomic load), and only
// raise, raised and rearm take the slot's mutex.

#include <memory>
#include <mutex>
#include <stop_token>

#include "connection/wake_signal.h"

namespace qm {

class ConnectInterrupt {
 public:
  // Without a wake signal only the token tells of a raise.
  explicit ConnectInterrupt(std::shared_ptr<WakeSignal> wake = nullptr);

  void raise() const;
  bool raised() const;
  // The current source's token: it sees every later raise until a rearm.
  std::stop_token token() const;
  // A fresh source when the current one was raised; otherwise nothing.
  void rearm() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace qm
