#pragma once

// Waiting in a test for something another thread or process makes true.
// Test-only.

#include <chrono>
#include <thread>

namespace qm::test {

// Polls `done` every few milliseconds until it holds or `limit` has passed;
// answers whether it held. The limit only matters when a test fails, so it
// is generous for a loaded machine.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qm::test
