#pragma once

// The rules on what a core configuration may contain. The core may run with
// elevated rights inside the TUN service, so a document written by the user
// or a subscription must not name files, directories, commands, downloads or
// name spaces of the machine, and a configuration meant for TUN mode must
// look exactly like the one the client builds.
//
// Pure functions over JSON values: no state, no files, no network; safe from
// any thread. Errors are message keys; those that name an option carry its
// name as the value {option}.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

// A value this deep below the root (the root is depth 0) refuses the document.
inline constexpr std::size_t kMaxConfigDepth = 32;
inline constexpr std::size_t kMaxTunOutbounds = 2048;
inline constexpr std::size_t kMaxRouteExcludeAddresses = 256;
inline constexpr std::size_t kMinControllerSecretBytes = 32;

// Walks the whole document and refuses forbidden option names
// ("native.tunConfigForbiddenOption" with the name: options that name files
// or directories, run programs or download code), rule sets that are not
// tags, inline sets or https downloads (the same key, option "rule_set"),
// options that change the machine's state ("native.configForbiddenSystemChange":
// ntp's write_to_system, a node's own network interface through "system" or
// "system_interface"), nodes that accept connections from other machines
// ("native.configForbiddenListener": a node's "listen" or "listen_port", a
// tailscale endpoint), and nesting beyond kMaxConfigDepth
// ("native.tunConfigTooDeep"). Members are visited in ascending byte order,
// so the first offender is reported.
Status reject_forbidden_options(const Json& config);

// The recursive walk behind reject_forbidden_options: `holder` is the name
// of the member that holds `value` (empty at the root; array elements keep
// their array's holder, so the elements of "outbounds" and "endpoints" are
// known as nodes). A document's part is checked as it would be inside the
// whole document when it is given its own holder and depth: the nodes of a
// profile as check_config_options(outbounds, "outbounds", 1).
Status check_config_options(const Json& value, std::string_view holder, std::size_t depth);

// Refuses a node (an element of "outbounds" or "endpoints") whose tag is a
// text holding a control character (U+0000 to U+001F, U+007F to U+009F):
// "error.subscriptionBadTags". The tag names the node in the controller's
// addresses, the log, the tray menu and every page; the core itself takes
// any text.
Status check_node_tags(const Json& config);

// The full check of a configuration meant for TUN mode. Takes the document
// over and answers it normalised: `log` fixed to info without timestamps,
// `experimental` cut down to the controller address and secret, and the
// `path` of every "https" DNS server removed (after it was checked to be
// "/dns-query").
Result<Json> sanitize_tun_config(Json config);

// The checks of the one inbound of type "tun".
Status validate_tun_inbound(const Json& inbound);
Status check_route_exclude_address(const Json& inbound);

// "<IPv4 or IPv6 literal>/<1 to 3 ASCII digits>", the prefix length at most
// 32 or 128. Nothing is trimmed.
bool is_valid_cidr(std::string_view text);

// "native.tunDeviceOptionInvalid" with the option's name.
Error config_policy_error(std::string_view option);

// A copy of each element in order; object elements lose their own
// `domain_resolver` member (nested ones stay).
std::vector<Json> copy_without_domain_resolver(const std::vector<Json>& elements);

}  // namespace qm
