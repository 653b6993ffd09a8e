#pragma once

// Cancel tokens of transfers, shared by the sending jobs and the receiving
// side: a one-shot stop that any copy can request, test, or await. A token is
// a std::stop_source underneath, so code that takes a std::stop_token (or
// hangs a std::stop_callback on one) is cancelled by it too. The table maps
// task ids to tokens ("cancels lock"); every operation holds the lock for
// one map step only.

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qm::lan {

class CancelToken {
 public:
  void cancel() const { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  // The same stop as this token's, for code that takes a std::stop_token.
  std::stop_token token() const { return source_.get_token(); }
  // Returns once the token is cancelled (at once when it already is). A
  // caller that is itself cancelled leaves the wait without a trace.
  // REQUIRES: the caller runs on a strand (or a one-thread context).
  boost::asio::awaitable<void> wait() const;

 private:
  // Copies share one stop state. Requesting the stop changes that shared
  // state, not this handle, so the const members may do it.
  mutable std::stop_source source_;
};

class CancelTable {
 public:
  // Stores `token` under `id`, replacing what was there.
  void put(const std::string& id, CancelToken token);
  // The token under `id`, made and stored first when there is none.
  CancelToken get_or_create(const std::string& id);
  std::optional<CancelToken> find(const std::string& id);
  void remove(const std::string& id);
  // Cancels the token under `id` while holding the lock; false when none.
  bool cancel(const std::string& id);

 private:
  std::mutex mutex_;  // "cancels lock"
  std::map<std::string, CancelToken> tokens_;
};

}  // namespace qm::lan
