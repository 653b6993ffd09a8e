#pragma once

// Cancel tokens of transfers, shared by the sending jobs and the receiving
// side: a one-shot flag that any copy can set, test, or await. The table
// maps task ids to tokens ("cancels lock"); every operation holds the lock
// for one map step only.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qm::lan {

class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;
  // Returns once the token is cancelled (at once when it already is). A
  // caller that is itself cancelled leaves the wait without a trace.
  // REQUIRES: the caller runs on a strand (or a one-thread context).
  boost::asio::awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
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
