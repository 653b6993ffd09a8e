#pragma once

// A long holder of the connection record's lock that polls the interrupt, as
// every wait of a connect does. Test-only.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "connection/connection_record.h"

namespace qm::test {

// Returns once the lock is held. The future answers whether the interrupt
// was seen; the connect gives up on its own after 5 s, so a wrong order
// fails a test instead of hanging it.
inline std::future<bool> start_connect_holding_lock(ConnectionRecordLock& record) {
  auto locked = std::make_shared<std::promise<void>>();
  std::future<void> held = locked->get_future();
  std::future<bool> connect = std::async(std::launch::async, [&record, locked] {
    LockedConnectionRecord c = record.lock();
    locked->set_value();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (c->interrupt.raised()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  });
  held.wait();
  return connect;
}

}  // namespace qm::test
