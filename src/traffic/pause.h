#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qm::traffic {

// Sleeps `pause` unless a stop is requested first, which wakes it at once;
// false when stopped. The background tasks pause only through this, so
// stopping them never waits out a sleep.
inline bool pause_unless_stopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The wait answers its predicate, which never holds: the stop is asked
  // for itself.
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace qm::traffic
