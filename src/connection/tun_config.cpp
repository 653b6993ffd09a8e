/*
 * Rewrites a parsed core configuration in place, either adding the parts a TUN connection needs or
 * taking them out again. build_tun_config first folds member names and strips what an earlier run
 * generated, so repeated runs do not pile up rules; without TUN mode it stops there. Otherwise it
 * adds the inbound, puts its own route rules ahead of the user's and replaces the whole DNS
 * section, partly from the user's outbounds and direct rules. Generated route rules are known
 * again by their inbound list, which names the TUN inbound alone. An error can leave the
 * configuration partly changed.
 */
#include "connection/tun_config.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/message_keys.h"
#include "base/strings.h"
#include "config_policy/member_names.h"

namespace qm {

namespace {

// The server is given as an IP address, so reaching it needs no DNS lookup first; server_name is
// the name used for TLS.
struct DohPreset {
  const char* server;
  const char* server_name;
};

constexpr DohPreset kDnspod{"120.53.53.53", "doh.pub"};
constexpr DohPreset kAliDns{"223.5.5.5", "dns.alidns.com"};
constexpr DohPreset kQuad9{"9.9.9.9", "dns.quad9.net"};
constexpr DohPreset kGoogle{"8.8.8.8", "dns.google"};
constexpr DohPreset kCloudflare{"1.1.1.1", "cloudflare-dns.com"};

Json doh_server(const DohPreset& preset, std::string_view tag) {
  return Json{{"type", "https"},
              {"tag", tag},
              {"server", preset.server},
              {"server_port", 443},
              {"tls", {{"enabled", true}, {"server_name", preset.server_name}}}};
}

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Matches only a list holding exactly the TUN tag. A rule that names a second inbound, or gives
// the tag as a plain string, does not count. The rule must be an object, which the caller checks.
bool is_tun_only(const Json& rule) { return rule.value("inbound", Json()) == Json::array({kTunInboundTag}); }

// The inbound list set here is what is_tun_only looks for later; a generated rule built without it
// would survive stripping and be doubled on the next run.
Json tun_rule(Json members) {
  members["inbound"] = Json::array({kTunInboundTag});
  return members;
}

Json tun_inbound(const TunSettings& tun) {
  Json inbound{{"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
               {"auto_route", true},
               {"dns_mode", "hijack"},
               {"mtu", tun.mtu},
               {"strict_route", tun.strict_route},
               {"tag", kTunInboundTag},
               {"type", "tun"}};
  if (!tun.route_exclude.empty()) inbound["route_exclude_address"] = tun.route_exclude;
  // For "sing-tun" the member is left out.
  if (tun.stack != "sing-tun") inbound["stack"] = tun.stack;
  return inbound;
}

// Steps 1 to 4: what every mode strips. True when the caller must go on to
// build the TUN parts.
Status strip_generated(Json& config) {
  if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) {
    return fail(keys::kConfigNoInbounds);
  }
  Json& inbounds = config["inbounds"];
  // Removes TUN inbounds whatever their tag, so a profile that brings its own ends up with the
  // generated one or none.
  inbounds.erase(std::remove_if(inbounds.begin(), inbounds.end(),
                                [](const Json& i) { return i.is_object() && i.value("type", Json()) == "tun"; }),
                 inbounds.end());
  if (config.contains("route") && config["route"].is_object() && config["route"].contains("rules") &&
      config["route"]["rules"].is_array()) {
    Json& rules = config["route"]["rules"];
    rules.erase(std::remove_if(rules.begin(), rules.end(), [](const Json& r) { return !keep_user_route_rule(r); }),
                rules.end());
  }
  return {};
}

// The section counts as generated when its final server has one of the two generated tags; any
// other DNS section stays. The route's resolver setting goes with it, since it would name a server
// that no longer exists.
void strip_generated_dns(Json& config) {
  if (!config.contains("dns") || !config["dns"].is_object()) return;
  Json final_server = config["dns"].value("final", Json());
  if (final_server != kLocalDnsTag && final_server != kRemoteDnsTag) return;
  config.erase("dns");
  if (config.contains("route") && config["route"].is_object()) config["route"].erase("default_domain_resolver");
}

}  // namespace

// Drops only rules bound to the TUN inbound alone that also look like one build_tun_config adds:
// sniff, hijack-dns, anything on STUN, or an IPv6 reject. A TUN-only rule that sends a domain to
// some outbound is kept.
bool keep_user_route_rule(const Json& rule) {
  if (!rule.is_object() || !is_tun_only(rule)) return true;
  Json action = rule.value("action", Json());
  if (action == "sniff" || action == "hijack-dns") return false;
  if (rule.value("protocol", Json()) == "stun") return false;
  Json ip_version = rule.value("ip_version", Json());
  // The type test comes first because get would throw on text.
  return !(ip_version.is_number_integer() && ip_version.get<std::int64_t>() == 6 && action == "reject");
}

Json remote_dns_server(std::string_view dns_remote, const std::string& detour) {
  const DohPreset& preset = dns_remote == "quad9" ? kQuad9 : dns_remote == "google" ? kGoogle : kCloudflare;
  Json server = doh_server(preset, kRemoteDnsTag);
  server["detour"] = detour;
  return server;
}

std::vector<std::string> proxy_server_hosts(const Json& outbounds) {
  std::vector<std::string> hosts;
  if (!outbounds.is_array()) return hosts;
  for (const Json& outbound : outbounds) {
    if (!outbound.is_object() || !outbound.contains("server") || !outbound["server"].is_string()) continue;
    std::string server = outbound["server"].get<std::string>();
    if (!server.empty() && !is_ip_literal(server)) hosts.push_back(std::move(server));
  }
  std::stable_sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

std::vector<Json> direct_domain_suffixes(const Json& rules) {
  std::vector<Json> suffixes;
  if (!rules.is_array()) return suffixes;
  for (const Json& rule : rules) {
    if (!rule.is_object() || rule.value("outbound", Json()) != "direct") continue;
    auto list = rule.find("domain_suffix");
    if (list != rule.end() && list->is_array()) suffixes.insert(suffixes.end(), list->begin(), list->end());
  }
  return suffixes;
}

// A tag is taken when its set's address ends in /geosite-cn.srs and a direct rule uses it; a set
// that is merely declared gives no DNS rule.
std::vector<Json> direct_geosite_tags(const Json& rule_sets, const Json& config) {
  std::vector<Json> tags;
  if (!rule_sets.is_array()) return tags;
  const Json* rules = nullptr;
  if (config.contains("route") && config["route"].is_object() && config["route"].contains("rules")) {
    rules = &config["route"]["rules"];
  }
  for (const Json& set : rule_sets) {
    if (!set.is_object()) continue;
    Json url = set.value("url", Json());
    if (!url.is_string() || !url.get<std::string>().ends_with("/geosite-cn.srs")) continue;
    Json tag = set.value("tag", Json());
    bool used = false;
    for (const Json& rule : rules && rules->is_array() ? *rules : Json::array()) {
      if (!rule.is_object() || rule.value("outbound", Json()) != "direct") continue;
      Json named = rule.value("rule_set", Json());
      // A rule may name one set as text or several in a list.
      used = named == tag || (named.is_array() && std::find(named.begin(), named.end(), tag) != named.end());
      if (used) break;
    }
    if (used) tags.push_back(tag);
  }
  return tags;
}

Status build_tun_config(Json& config, bool tun_mode, const TunSettings& tun) {
  // The members merged below are found and replaced by the names the core
  // reads; a profile stored before its names were folded is folded here.
  RETURN_IF_ERROR(fold_member_names(config));
  // Must run before anything is added, or it would remove the new parts as well.
  RETURN_IF_ERROR(strip_generated(config));
  if (!tun_mode) {
    strip_generated_dns(config);
    return {};
  }
  RETURN_IF_ERROR(validate_tun_settings(tun));
  config["inbounds"].push_back(tun_inbound(tun));
  if (!config.contains("route") || !config["route"].is_object()) config["route"] = Json::object();
  Json& route = config["route"];
  // Lets the core's own connections leave by the real network interface instead of looping back
  // into the TUN.
  route["auto_detect_interface"] = true;
  std::vector<std::string> hosts = proxy_server_hosts(config.value("outbounds", Json()));
  route["default_domain_resolver"] =
      tun.ipv6 ? Json(kLocalDnsTag) : Json{{"server", kLocalDnsTag}, {"strategy", "prefer_ipv4"}};

  Json rules = route.contains("rules") && route["rules"].is_array() ? route["rules"] : Json::array();
  // Sniffing comes first because the protocol matches for dns and stun depend on its result. The
  // port 53 rule catches DNS that sniffing did not recognise.
  rules.insert(rules.begin(), tun_rule({{"action", "sniff"}}));
  rules.insert(rules.begin() + 1, tun_rule({{"protocol", "dns"}, {"action", "hijack-dns"}}));
  rules.insert(rules.begin() + 2, tun_rule({{"port", 53}, {"action", "hijack-dns"}}));
  route["rules"] = std::move(rules);
  if (!route.contains("final") || !route["final"].is_string()) return fail(keys::kTunNoFinalOutbound);
  std::string final_outbound = route["final"].get<std::string>();
  Json& route_rules = route["rules"];
  // Placed ahead of the user's rules, so a direct rule of theirs cannot take STUN away from the
  // final outbound.
  route_rules.insert(route_rules.begin() + 3,
                     tun_rule({{"protocol", "stun"}, {"action", "route"}, {"outbound", final_outbound}}));
  // Inserting at 3 again pushes the STUN rule to 4. The order becomes sniff, dns, port 53, IPv6
  // reject, STUN, then the user's rules, so IPv6 STUN is rejected too.
  if (!tun.ipv6) route_rules.insert(route_rules.begin() + 3, tun_rule({{"ip_version", 6}, {"action", "reject"}}));

  std::vector<Json> suffixes = direct_domain_suffixes(route_rules);
  Json servers = Json::array({doh_server(tun.dns_domestic == "dnspod" ? kDnspod : kAliDns, kLocalDnsTag)});
  Json dns_rules = Json::array();
  if (!suffixes.empty()) dns_rules.push_back({{"domain_suffix", suffixes}, {"server", kLocalDnsTag}});
  std::vector<Json> geosite = direct_geosite_tags(route.value("rule_set", Json()), config);
  if (!geosite.empty()) dns_rules.push_back({{"rule_set", geosite}, {"server", kLocalDnsTag}});
  // In fake-IP mode the local server stays final and takes the queries no rule matched.
  std::string_view final_dns = kLocalDnsTag;
  if (tun.dns_mode == "remote") {
    servers.push_back(remote_dns_server(tun.dns_remote, final_outbound));
    final_dns = kRemoteDnsTag;
  } else {
    servers.push_back({{"type", "fakeip"},
                       {"tag", kFakeIpDnsTag},
                       {"inet4_range", "198.18.0.0/15"},
                       {"inet6_range", "fc00::/18"}});
    // Comes after the direct suffixes and rule sets, so those names get real addresses and the
    // rest get fake ones.
    dns_rules.push_back({{"query_type", {"A", "AAAA"}}, {"server", kFakeIpDnsTag}, {"rewrite_ttl", 30}});
    dns_rules.push_back({{"query_type", {"HTTPS", "SVCB"}}, {"action", "predefined"}});
  }
  if (!tun.ipv6) dns_rules.insert(dns_rules.begin(), Json{{"query_type", {"AAAA"}}, {"action", "predefined"}});
  // Goes in last and at the front, before even the AAAA rule, so that a proxy server's own name is
  // never given a fake address or looked up through the proxy itself.
  if (!hosts.empty()) dns_rules.insert(dns_rules.begin(), Json{{"domain", hosts}, {"server", kLocalDnsTag}});

  Json dns{{"servers", std::move(servers)}, {"rules", std::move(dns_rules)}, {"final", final_dns}, {"timeout", "5s"}};
  if (!tun.ipv6) dns["strategy"] = "ipv4_only";
  config["dns"] = std::move(dns);
  return {};
}

}  // namespace qm
