/*
 * Answers whether a host name resolves, on a fixed set of worker threads. lookup() pairs each name
 * with a promise and queues it, and work() runs resolve_ on it outside the lock, so a slow name
 * holds one worker and not the callers. mutex_ guards queue_, and a full queue answers false at
 * once.
 */
#include "platform/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include "platform/thread_name.h"

namespace qm::platform {

bool host_resolves(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  bool any = rc == 0 && found != nullptr;
  if (found) ::freeaddrinfo(found);
  return any;
}

HostLookupPool::HostLookupPool(unsigned threads, std::size_t max_queued, Resolve resolve)
    : max_queued_(max_queued), resolve_(std::move(resolve)) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) {
      name_this_thread("qm-host-lookup");
      work(stop);
    });
  }
}

HostLookupPool::~HostLookupPool() {
  for (auto& thread : threads_) thread.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
  // Finds jobs only if the pool had no threads to drain the queue.
  for (auto& [host, answer] : queue_) answer.set_value(false);
}

std::future<bool> HostLookupPool::lookup(std::string host) {
  std::promise<bool> answer;
  std::future<bool> future = answer.get_future();
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_queued_) {
      answer.set_value(false);
      return future;
    }
    queue_.emplace_back(std::move(host), std::move(answer));
  }
  wake_.notify_one();
  return future;
}

void HostLookupPool::work(std::stop_token stop) {
  for (;;) {
    std::pair<std::string, std::promise<bool>> job;
    {
      std::unique_lock lock(mutex_);
      // After a stop request wait() still returns true while jobs are queued, so a worker leaves
      // only once the queue is empty.
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job.second.set_value(resolve_(job.first));
  }
}

}  // namespace qm::platform
