#pragma once

// Clash proxy mappings -> sing-box outbounds. The front end hands the
// converter {"proxies":[...]} of the nodes it collected from a Clash
// document and finds the results again by tag, so the tag is the proxy's
// "name", unchanged. Supported types: ss, vmess, vless, trojan, anytls,
// hysteria, hysteria2, tuic, socks5, http, ssh and wireguard (a sing-box
// endpoint); others (ssr, snell, mieru, ...), broken entries and entries that
// ask for what the core cannot run (a transport it lacks, a certificate pin)
// give nothing.

#include <optional>

#include "base/json.h"

namespace qm::converter {

std::optional<Json> parse_clash_proxy(const Json& proxy);

}  // namespace qm::converter
