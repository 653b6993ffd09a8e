#pragma once

// The two node commands: `select_node` makes a selector group of the running
// core use a member, `get_auto_selection` reads the automatic group
// "__velmora_auto__" (the member in use and the latest delay of each member).
//
// Both read the controller access from the published view and talk to the
// controller without any lock; they block their thread for at most the
// controller client's time-out, so the command table runs them on the
// network pool. A switch that worked is written into the record's selections,
// under its lock, after the controller has answered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "connection/controller.h"

namespace qm {

namespace host {
class EventHub;
}  // namespace host

class ConnectionRecordLock;

inline constexpr std::string_view kAutoGroupName = "__velmora_auto__";

struct AutoSelection {
  std::string tag;
  std::optional<std::uint64_t> delay;
  std::map<std::string, std::uint64_t> delays;
  bool operator==(const AutoSelection&) const = default;
};

// {"tag", "delay" (number or null), "delays"}, in that order.
OrderedJson auto_selection_json(const AutoSelection& selection);

// The automatic group of a "/proxies" answer; nothing when the answer has no
// such group or its "now" is not a text. A usable delay is the last history
// element's "delay" when it is an integer above 0.
std::optional<AutoSelection> parse_auto_selection(const Json& proxies_answer);

// What each selector group of a core configuration starts with: its
// "default" when that is one of its members, else its first member. Groups
// without members are left out.
std::map<std::string, std::string> selector_choices(const Json& config);

// PUT /proxies/<selector> {"name": tag}. Null on a 2xx answer. A switch of
// the core that still runs is recorded in the record's selections and, with
// `events`, sent to every page as "connection://state". Errors: the
// access errors, "native.nodeSwitchNotConnected" when not connected,
// "native.nodeSwitchFailed" for no answer, any other status, or a selector
// that is "." or ".." (it would name another route).
// A switch that worked is written into `record`'s selections (when given)
// and sent to every page through `events`.
Result<Json> switch_node(const PublishedConnection& connection, const ControllerClient& client, std::string_view tag,
                         std::string_view selector, ConnectionRecordLock* record = nullptr, host::EventHub* events = nullptr);

// GET /proxies and the automatic group in it, or null (not connected, 404,
// no group). Errors: the access errors, "native.autoNodeUnavailable" (no
// answer, or a status other than 2xx and 404), "native.networkInfoReadFailed",
// "native.networkInfoTooLarge" (over 8 MiB), "native.autoNodeDataInvalid"
// (not JSON), "native.connectionSessionChanged" (the core was replaced while
// the request ran).
Result<OrderedJson> read_auto_selection(const PublishedConnection& connection, const ControllerClient& client);

}  // namespace qm
