#pragma once

// What carries the connection's catch-all traffic when the profile's own
// route sends it to a group that a node pick does not change (a url-test
// or fallback group of a Clash subscription): that group, found in the
// configuration the core runs, and the member every group of the running
// core uses now, as its controller answers "/proxies". The supervisor
// reads the members while such a group carries the connection, so every
// page names what really carries the traffic and follows it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_view.h"

namespace qm {

class ControllerClient;

inline constexpr std::chrono::seconds kGroupPollInterval{3};
// More groups than any subscription has: a larger answer is cut here.
inline constexpr std::size_t kGroupMembersLimit = 4096;

// The carrier of traffic that goes out directly, whatever the direct
// outbound's tag: the name every page gives the way past the nodes.
inline constexpr std::string_view kDirectCarrier = "direct";

// The group the catch-all of `config`'s route reaches, when it is a group
// other than a selector, or kDirectCarrier when it is a direct outbound: the target of the first route rule without any
// matcher (its `action` "route" or none), else `route`.`final`, else the
// first outbound. A matcher-less rule with an action that ends routing
// ("reject", "hijack-dns") leaves none; "sniff", "resolve" and
// "route-options" go on to the next rule, as in the core.
std::optional<std::string> carrier_group(const Json& config);

// carrier_group of a profile's text; none when it is not JSON.
std::optional<std::string> carrier_group_of_text(std::string_view text);

// Whether `config` has a group that picks its member itself (any group
// but a selector): only then do the members change without a node pick.
bool has_self_choosing_group(const Json& config);

// Every group of a "/proxies" answer with the member it uses now (its
// "now" when that is a non-empty text and one of its "all"), at most
// kGroupMembersLimit of them: first the groups named in `first` (the
// carrier, then the others the pages name), each with the groups its
// member leads through, whatever their names; then the rest in name order.
std::map<std::string, std::string> group_members(const Json& proxies_answer,
                                                 const std::vector<std::string>& first = {});

// What group_members keeps first for a connection: its carrier, then its
// select groups.
std::vector<std::string> groups_kept_first(const std::optional<std::string>& carrier,
                                           const std::map<std::string, std::string>& selections);

// How many groups are read one by one at most when the whole answer is
// past the controller's body limit.
inline constexpr std::size_t kGroupReadsAlone = 64;

// GET /proxies of the core at `access`, as group_members. An answer past
// the controller's body limit gives only the groups of `first` and their
// chains, each read alone (at most kGroupReadsAlone). Errors:
// "native.networkInfoReadFailed" (no answer, or not 2xx),
// "native.autoNodeDataInvalid" (not JSON).
Result<std::map<std::string, std::string>> read_group_members(const ControllerClient& client,
                                                             const ControllerAccess& access,
                                                             const std::vector<std::string>& first);

}  // namespace qm
