#pragma once

// Availability check runs: which services a run covers, the cancel slot of
// the latest run through the connection, the short-lived result cache, the
// exit region from the CDN trace and the batches of at most four checks.
//
// Locks: the cancel slot's and the cache's, each held only to swap a token,
// set a flag or read/write the map, never together and never while a
// request is in flight. The connection's lock is only tried, by the caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/json.h"
#include "base/result.h"
#include "checks/check_engine.h"
#include "checks/records.h"
#include "connection/connection_view.h"
#include "net/endpoints.h"
#include "probing/probe_session.h"

namespace qm::checks {

inline constexpr std::chrono::seconds kCacheLifetime{600};
inline constexpr std::size_t kCacheEntries = 200;
inline constexpr std::chrono::seconds kTraceTimeout{4};

struct UnlockBatch {
  std::string node_id;
  bool cancelled = false;
  std::vector<UnlockResult> items;

  // {"nodeId","cancelled","items":[...]}
  Json to_json() const;
};

// An empty list selects the whole table; otherwise the known ids in the
// order given, each once (case matters).
std::vector<std::string> select_unlock_services(const std::vector<std::string>& ids);

// The region of a trace page: the first "loc=" line, normalised.
std::string parse_trace_region(std::string_view body);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Results by (node key, service id); the node key is "<port>:<node id>".
class UnlockResultCache {
 public:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::uint16_t port, std::string_view node_id, std::string_view service_id);

  // An entry at most kCacheLifetime old at `now`; the caller holds lock().
  std::optional<UnlockResult> lookup(const Key& key, std::chrono::steady_clock::time_point now) const;
  // Replaces an entry with the same key; past kCacheEntries the entry
  // stored longest ago goes. Unreachable results are never stored.
  void store(const Key& key, const UnlockResult& result, std::chrono::steady_clock::time_point now);
  std::size_t size() const { return entries_.size(); }
  std::mutex& lock() { return mutex_; }

 private:
  std::mutex mutex_;
  std::map<Key, std::pair<UnlockResult, std::chrono::steady_clock::time_point>> entries_;
};

// Managed state of the checks: the cancel slot, the cache, and what every
// run needs from outside.
class UnlockChecks {
 public:
  struct Options {
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    double timeout_scale = 1.0;
    // Called before each batch of a run with its index from 0 (tests wait
    // on it instead of on time).
    std::function<void(std::size_t batch)> on_batch;
  };

  UnlockChecks() : UnlockChecks(Options{}) {}
  explicit UnlockChecks(Options options);
  ~UnlockChecks();
  UnlockChecks(const UnlockChecks&) = delete;
  UnlockChecks& operator=(const UnlockChecks&) = delete;

  // Each run's checks are branches on `pool`: the runtime's network pool
  // for the commands, a pool of the test's own in tests. A run never makes
  // threads of its own.

  // unlock_check: the run through the running connection. Errors:
  // "native.connectionStateBusy", "unlock.needConnection".
  Result<UnlockBatch> check_connection(const PublishedConnection& connection, const Endpoints& endpoints, std::string_view node_id,
                                       const std::vector<std::string>& services, bool refresh,
                                       boost::asio::thread_pool& pool);

  // The run itself once admitted (what unlock_check does after reading the
  // connection).
  UnlockBatch run(std::uint16_t port, const Endpoints& endpoints, std::string_view node_id,
                  const std::vector<std::string>& services, bool refresh, boost::asio::thread_pool& pool);

  // probe_unlock: through one node of the running probe session. Errors:
  // the probe lookup's, "unlock.needConnection".
  Result<UnlockBatch> check_probe_node(probing::ProbeRegistry& probes, const Endpoints& endpoints,
                                       std::string_view session, std::string_view tag,
                                       const std::vector<std::string>& services, boost::asio::thread_pool& pool);

  // unlock_cancel: the latest run stops at its next batch boundary.
  void cancel();

  // At exit: requests in flight end at once and no new run starts a request.
  void shutdown() { exiting_.request_stop(); }

  UnlockResultCache& cache() { return cache_; }

 private:
  // Cancels the run before and answers the new run's token.
  std::stop_token new_token();

  Options options_;
  std::mutex slot_mutex_;
  std::stop_source slot_;  // the latest run's; a cancel requests its stop
  UnlockResultCache cache_;
  std::stop_source exiting_;
};

}  // namespace qm::checks
