/*
 * Asks the core to drop one connection or all of them, once the caller's list is known to belong
 * to the core now published. The access is copied first, compared with what the monitor follows,
 * and the same copy is then used for the request, so check and request concern one endpoint.
 */
#include "traffic/close_connections.h"

#include "base/message_keys.h"

namespace qm::traffic {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_connection_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // A hyphen anywhere else fails as surely as a hex digit at these four places.
    if (hyphen ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

Status close_connections(const PublishedConnection& connection, ConnectionsMonitor& monitor, const ControllerClient& client,
                         std::uint64_t session, const std::optional<std::string>& id) {
  if (id && !is_connection_id(*id)) return fail(keys::kConnectionIdInvalid);
  ASSIGN_OR_RETURN(std::optional<ControllerAccess> access, snapshot_controller_access(connection));
  if (!access) return fail(keys::kNotConnected);
  {
    // The block ends the lock before the request, which may take seconds.
    auto locked = monitor.data.lock();
    if (locked.poisoned()) return fail(keys::kConnectionStateUnreadable);
    if (session != locked->session || !locked->endpoint || *locked->endpoint != *access) {
      return fail(keys::kConnectionSessionChangedRetry);
    }
  }
  std::string path = id ? "/connections/" + *id : std::string("/connections");
  Result<ControllerAnswer> answer = client.send(*access, {"DELETE", path, std::nullopt, false});
  if (!answer) return fail(keys::kCloseConnectionFailed, answer.error().detail);
  // Any other status, such as 204, counts as done.
  if (answer->status >= 400 && answer->status <= 599) {
    return fail(keys::kCloseConnectionRejected, "status " + std::to_string(answer->status));
  }
  return {};
}

}  // namespace qm::traffic
