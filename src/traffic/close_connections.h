#pragma once

// Closing one connection of the running core, or all of them, for the list
// the user is looking at: the caller passes the session of the view it
// shows, and a list from another core session is refused with a request to
// refresh. The monitor is not touched; a closed connection leaves the list
// on the reader's next poll.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connection/connection_view.h"
#include "connection/controller.h"
#include "traffic/connections_monitor.h"

namespace qm::traffic {

// 36 bytes: hex digits, with hyphens at 8, 13, 18 and 23 (either case).
bool is_connection_id(std::string_view id);

// Checks, in this order (each failure answers its key and changes nothing):
//   "native.connectionIdInvalid"          `id` is given and not a UUID text;
//   "native.connectionStateBusy"          the connection's record is poisoned;
//   "native.notConnected"                 no controller endpoint;
//   "native.connectionStateUnreadable"    the monitor's lock is poisoned;
//   "native.connectionSessionChangedRetry" another session, or the monitor
//                                         follows no or another endpoint;
//   "native.closeConnectionFailed"        DELETE not sent or timed out (3 s);
//   "native.closeConnectionRejected"      a status from 400 to 599.
// Sends DELETE "/connections/<id>" (the id unescaped: it holds only hex
// digits and hyphens), or "/connections" without an id. Holds one lock at a
// time and none while the request is out.
Status close_connections(const PublishedConnection& connection, ConnectionsMonitor& monitor, const ControllerClient& client,
                         std::uint64_t session, const std::optional<std::string>& id);

}  // namespace qm::traffic
