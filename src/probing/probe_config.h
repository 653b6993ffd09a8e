#pragma once

// The configuration of a probe core: from the front end's configuration of
// its nodes, only the outbounds (and endpoints) are taken, and every
// requested node gets a mixed inbound of its own on 127.0.0.1 whose traffic
// leaves through that node and nothing else. Pure functions; no files, no
// network, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::probing {

inline constexpr std::size_t kMaxProbeTags = 512;
inline constexpr std::size_t kMaxProbeConfigBytes = 8 * 1024 * 1024;

// The nodes' configuration as the front end sent it, checked: the configuration
// policy passed its outbounds (and endpoints), and every tag names a node: an
// outbound with a server (or carried by a ShadowTLS outbound with one) or a
// WireGuard endpoint with a peer.
struct ProbeNodes {
  Json outbounds;                  // the input's array, domain resolvers dropped
  std::optional<Json> endpoints;   // the input's array, when it had one
};

// Steps before any port is reserved or file written. Errors, first that
// applies: "native.configTooLarge" (more than kMaxProbeConfigBytes),
// "native.configInvalid" (not JSON), the policy's text, "native.configNoNodes"
// ("outbounds" missing or not an array), "native.probeNodeNotFound" (a tag
// without an outbound that has that "tag" and a string "server" or a
// "detour" naming a "shadowtls" outbound with one, the "shadowtls" outbound
// itself, and without an endpoint of that "tag" whose first peer has a
// string "address").
Result<ProbeNodes> read_probe_nodes(std::string_view config_text, const std::vector<std::string>& tags);

// The generated document: inbound i is "probe-<i>" on ports[i], routed to
// tags[i]; "final" is the first tag. REQUIRES: tags.size() == ports.size() > 0.
Json build_probe_config(const ProbeNodes& nodes, const std::vector<std::string>& tags,
                        const std::vector<std::uint16_t>& ports);

// The number of distinct tags on the detour chain of `tag`, itself included
// (1 without a detour); a cycle or a tag that is not an outbound ends it.
std::uint32_t detour_chain_length(const Json& outbounds, std::string_view tag);

}  // namespace qm::probing
