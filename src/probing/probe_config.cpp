#include "probing/probe_config.h"

#include <set>

#include "base/message_keys.h"
#include "config_policy/config_policy.h"

namespace qm::probing {

namespace {

const Json* outbound_of(const Json& outbounds, std::string_view tag) {
  for (const Json& outbound : outbounds) {
    if (!outbound.is_object()) continue;
    auto t = outbound.find("tag");
    if (t != outbound.end() && t->is_string() && t->get_ref<const std::string&>() == tag) return &outbound;
  }
  return nullptr;
}

bool has_server(const Json& outbound) {
  auto server = outbound.find("server");
  return server != outbound.end() && server->is_string();
}

// A ShadowTLS outbound only carries the protocol of the outbound dialled
// through it: that one is the node, even without a server of its own, and
// the ShadowTLS outbound never is one by itself.
bool is_node_outbound(const Json& outbounds, const std::string& tag) {
  const Json* outbound = outbound_of(outbounds, tag);
  if (outbound == nullptr || outbound->value("type", Json()) == "shadowtls") return false;
  if (has_server(*outbound)) return true;
  auto detour = outbound->find("detour");
  if (detour == outbound->end() || !detour->is_string()) return false;
  const Json* carrier = outbound_of(outbounds, detour->get_ref<const std::string&>());
  return carrier != nullptr && carrier->value("type", Json()) == "shadowtls" && has_server(*carrier);
}

// sing-box runs WireGuard as an endpoint; its node's server is the first
// peer's.
bool has_node_endpoint(const Json& endpoints, const std::string& tag) {
  if (!endpoints.is_array()) return false;
  for (const Json& endpoint : endpoints) {
    if (!endpoint.is_object()) continue;
    auto t = endpoint.find("tag");
    auto peers = endpoint.find("peers");
    if (t == endpoint.end() || !t->is_string() || *t != tag || peers == endpoint.end() || !peers->is_array() ||
        peers->empty() || !peers->front().is_object()) {
      continue;
    }
    auto address = peers->front().find("address");
    if (address != peers->front().end() && address->is_string()) return true;
  }
  return false;
}

// An outbound's own resolver names a DNS server of the user's profile, and
// the probe configuration keeps none of those: the core would refuse it.
Json copy_array(const Json& array) {
  std::vector<Json> elements(array.begin(), array.end());
  return Json(copy_without_domain_resolver(elements));
}

}  // namespace

Result<ProbeNodes> read_probe_nodes(std::string_view config_text, const std::vector<std::string>& tags) {
  if (config_text.size() > kMaxProbeConfigBytes) return fail(keys::kConfigTooLarge);
  Result<Json> parsed = parse_json_strict(config_text, JsonLimits{.max_depth = 128, .allow_duplicate_members = true});
  if (!parsed) return fail(keys::kConfigInvalid, parsed.error().detail);
  const Json& input = *parsed;
  // The nodes are judged as they stand in the profile (their holder and
  // depth), so the rules on what a node may be hold for the probe's copy.
  Json outbounds = input.is_object() ? input.value("outbounds", Json()) : Json();
  RETURN_IF_ERROR(check_config_options(outbounds, "outbounds", 1));
  Json endpoints = input.is_object() ? input.value("endpoints", Json()) : Json();
  if (!endpoints.is_null()) RETURN_IF_ERROR(check_config_options(endpoints, "endpoints", 1));
  if (!outbounds.is_array()) return fail(keys::kConfigNoNodes);
  for (const std::string& tag : tags) {
    if (!is_node_outbound(outbounds, tag) && !has_node_endpoint(endpoints, tag)) {
      return fail(keys::kProbeNodeNotFound, "tag " + tag);
    }
  }
  ProbeNodes nodes;
  nodes.outbounds = copy_array(outbounds);
  if (endpoints.is_array()) nodes.endpoints = copy_array(endpoints);
  return nodes;
}

Json build_probe_config(const ProbeNodes& nodes, const std::vector<std::string>& tags,
                        const std::vector<std::uint16_t>& ports) {
  Json inbounds = Json::array();
  Json rules = Json::array();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::string name = "probe-" + std::to_string(i);
    inbounds.push_back({{"type", "mixed"}, {"tag", name}, {"listen", "127.0.0.1"}, {"listen_port", ports[i]}});
    rules.push_back({{"inbound", Json::array({name})}, {"action", "route"}, {"outbound", tags[i]}});
  }
  Json config = {
      {"log", {{"disabled", true}}},
      {"dns", {{"servers", Json::array({{{"type", "local"}, {"tag", "probe-dns"}}})}}},
      {"inbounds", std::move(inbounds)},
      {"outbounds", nodes.outbounds},
      {"route",
       {{"rules", std::move(rules)},
        {"final", tags.front()},
        {"auto_detect_interface", true},
        {"default_domain_resolver", {{"server", "probe-dns"}, {"strategy", "prefer_ipv4"}}}}},
  };
  if (nodes.endpoints) config["endpoints"] = *nodes.endpoints;
  return config;
}

std::uint32_t detour_chain_length(const Json& outbounds, std::string_view tag) {
  std::map<std::string, const Json*, std::less<>> by_tag;
  for (const Json& outbound : outbounds) {
    if (!outbound.is_object()) continue;
    auto t = outbound.find("tag");
    if (t != outbound.end() && t->is_string()) by_tag[t->get<std::string>()] = &outbound;
  }
  if (by_tag.empty()) return 1;
  std::uint32_t count = 1;
  std::set<std::string, std::less<>> visited{std::string(tag)};
  std::string current(tag);
  for (;;) {
    auto it = by_tag.find(current);
    if (it == by_tag.end()) return count;
    auto detour = it->second->find("detour");
    if (detour == it->second->end() || !detour->is_string() || detour->get<std::string>().empty()) return count;
    std::string next = detour->get<std::string>();
    if (!visited.insert(next).second) return count;
    ++count;
    current = std::move(next);
  }
}

}  // namespace qm::probing
