#pragma once

// One share link -> one sing-box outbound. Supported: ss (SIP002 and the
// legacy all-base64 form), vmess (base64 JSON, version 2), vless, trojan,
// anytls, hysteria, hysteria2 (also written hy2), tuic, socks (also socks5,
// socks5h), ssh, and wireguard (also wg) as a sing-box endpoint. The tag
// comes from the fragment; a link without one is tagged "server:port".
// Anything unknown or broken, and anything the core cannot run as the link
// asks (a transport it lacks, a certificate pin it cannot check), gives
// nothing, and the caller skips the line.

#include <optional>
#include <string_view>

#include "base/json.h"

namespace qm::converter {

std::optional<Json> parse_share_link(std::string_view link);

}  // namespace qm::converter
