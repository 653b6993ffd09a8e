#pragma once

// The narrow way for a change elsewhere that must not overlap a connect, a
// stop or a mode switch (an application policy's profile rewrite, the proxy
// port's release) to hold the connection record for its whole length. The
// holder sees only what such a change needs and may take only the actions
// below; everything else reads the published view (connection_view.h).
//
// A hold is the record's lock, taken once no connect, restart or switch is
// under way (record_operation.h): while it lives none starts and no stop
// runs, and none of the record's readers is held up by it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_deps.h"
#include "connection/connection_view.h"
#include "connection/record_handle.h"
#include "settings/network_settings.h"

namespace qm {

namespace host {
struct Invoke;
}  // namespace host

class ConnectionHold {
 public:
  ~ConnectionHold();
  ConnectionHold(ConnectionHold&&) noexcept;
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;
  ConnectionHold& operator=(ConnectionHold&&) = delete;

  // True when an earlier holder failed inside the record.
  bool poisoned() const;
  ConnectionState phase() const;
  const std::optional<ControllerAccess>& controller() const;
  const std::optional<std::filesystem::path>& profile_path() const;
  const std::optional<std::filesystem::path>& own_core_record_path() const;
  const NetworkSettings& network() const;
  const ConnectionDeps& deps() const;

  // One line in the connection's log.
  void log(std::string_view line);
  // Ends the connection (connection.h stop_connection); `release_guard`
  // false keeps the TUN kill switch holding.
  Status stop(bool release_guard);

 private:
  struct Held;
  explicit ConnectionHold(std::unique_ptr<Held> held);
  friend ConnectionHold hold_connection(ConnectionRecordLock& record);
  friend boost::asio::awaitable<Result<Json>> with_connection_hold(
      host::Invoke& call, std::function<Result<Json>(ConnectionHold&)> body);
  std::unique_ptr<Held> held_;
};

// Waits for the record on the calling thread (a blocking worker or a test),
// past any operation under way.
ConnectionHold hold_connection(ConnectionRecordLock& record);

// Waits for the record of `call`'s managed state without a thread, past any
// operation under way, then
// runs `body` with the hold on the blocking pool; the hold ends there when
// the body returns. The body checks poisoned() itself.
boost::asio::awaitable<Result<Json>> with_connection_hold(host::Invoke& call,
                                                         std::function<Result<Json>(ConnectionHold&)> body);

}  // namespace qm
