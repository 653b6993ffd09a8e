#pragma once

// The TLS and transport objects of a sing-box outbound, built from what a
// share link says. Each kind of link names these settings a little
// differently; the callers map their names onto the two specs below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "share_url.h"

namespace qm::converter {

struct TlsSpec {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string fingerprint;         // uTLS client fingerprint, e.g. "chrome"
  std::string reality_public_key;  // non-empty: REALITY
  std::string reality_short_id;
};

struct TransportSpec {
  std::string network;      // "tcp", "ws", "grpc", "http", "h2", "httpupgrade", "quic"
  std::string header_type;  // "http" asks for HTTP header obfuscation over tcp
  std::string host;
  std::string path;
  std::string service_name;
};

// {"enabled":true, ...} with only the members that are set. REALITY needs a
// uTLS fingerprint in sing-box, so "chrome" stands in when none was given.
Json tls_json(const TlsSpec& spec);

// The "transport" object; Json null when plain TCP needs none; nothing when
// sing-box has no such transport (kcp, xhttp, ...), so the link is skipped.
std::optional<Json> transport_json(const TransportSpec& spec);

// The usual query names of vless, trojan and hysteria2 links.
TlsSpec tls_from_query(const ShareUrl& url);
TransportSpec transport_from_query(const ShareUrl& url);

// Comma-separated values, trimmed, empties dropped.
std::vector<std::string> split_list(std::string_view text);

// Host names and addresses: non-empty, no white space or control characters.
bool is_plausible_server(std::string_view server);

}  // namespace qm::converter
