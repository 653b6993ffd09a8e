#pragma once

// Host-name look-ups through the system resolver on a small fixed set of
// threads of their own. A resolver that hangs holds at most those threads:
// look-ups beyond what the threads and a short queue can take answer false
// at once, so waiting callers never pile up threads.
//
// The caller keeps its own time-out and may drop a future; the answer then
// goes nowhere. Destruction answers queued look-ups false and joins the
// threads, waiting for look-ups in progress to return.

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::platform {

// True when (host, 443) resolves to at least one address; an empty name
// (which the resolver reads as "this machine") is false. Blocks.
bool host_resolves(const std::string& host);

class HostLookupPool {
 public:
  using Resolve = std::function<bool(const std::string& host)>;
  // `resolve` is host_resolves unless a test gives another.
  explicit HostLookupPool(unsigned threads = 3, std::size_t max_queued = 3, Resolve resolve = host_resolves);
  HostLookupPool(const HostLookupPool&) = delete;
  HostLookupPool& operator=(const HostLookupPool&) = delete;
  ~HostLookupPool();

  // host_resolves(host) on one of the pool's threads; false at once when
  // every thread is busy and the queue is full.
  std::future<bool> lookup(std::string host);

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::pair<std::string, std::promise<bool>>> queue_;
  std::size_t max_queued_;
  Resolve resolve_;
  std::vector<std::jthread> threads_;
};

}  // namespace qm::platform
