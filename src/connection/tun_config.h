#pragma once

// The configuration the core runs with in the selected mode. In TUN mode:
// the TUN inbound ("tun-in"), the route rules that sniff and catch DNS on
// it, and a DNS section built from the user's TunSettings. In every other
// mode: what an earlier TUN start left in the profile is removed. The connect
// flow writes the result back over the profile, so the input may already
// hold the generated parts; they are stripped first, and building twice
// with the same settings gives the same document.
//
// Pure functions over JSON values; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "settings/network_settings.h"

namespace qm {

inline constexpr std::string_view kTunInboundTag = "tun-in";
inline constexpr std::string_view kLocalDnsTag = "velmora-local";
inline constexpr std::string_view kRemoteDnsTag = "velmora-remote";
inline constexpr std::string_view kFakeIpDnsTag = "velmora-fakeip";

// Changes `config` in place. Errors: "native.configNoInbounds" (no array
// "inbounds"), the TUN settings' own key (TUN mode only), and
// "native.tunNoFinalOutbound" (TUN mode without a text `route.final`). After
// an error the caller discards the document.
Status build_tun_config(Json& config, bool tun_mode, const TunSettings& tun);

// False for a route rule the builder generated (inbound ["tun-in"] with the
// sniff or hijack-dns action, the stun protocol, or the IPv6 reject).
bool keep_user_route_rule(const Json& rule);

// The remote DNS server of a preset ("quad9", "google", else Cloudflare's)
// that detours through `detour`.
Json remote_dns_server(std::string_view dns_remote, const std::string& detour);

// Host names (not IP literals) among the outbounds' servers, sorted, once each.
std::vector<std::string> proxy_server_hosts(const Json& outbounds);
// The domain_suffix values of rules that send traffic "direct".
std::vector<Json> direct_domain_suffixes(const Json& rules);
// Tags of "/geosite-cn.srs" rule sets that a direct rule uses.
std::vector<Json> direct_geosite_tags(const Json& rule_sets, const Json& config);

}  // namespace qm
