#pragma once

// The TLS and transport objects of a sing-box outbound, built from what a
// share link says. Each kind of link names these settings a little
// differently; the callers map their names onto the two specs below.

#include <cstdint>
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
  bool disable_sni = false;
  std::vector<std::string> certificate;  // PEM lines of a CA to trust
  // ECH: nothing when off; empty asks the core to look the configuration up
  // in DNS; else the ECHConfigList in base64.
  std::optional<std::string> ech_config;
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
// An ECH configuration is written as the PEM lines sing-box reads.
Json tls_json(const TlsSpec& spec);

// Whether `text` is a base64 ECHConfigList sing-box could read.
bool is_ech_config(std::string_view text);

// The "transport" object; Json null when plain TCP needs none; nothing when
// sing-box has no such transport (kcp, xhttp, ...), so the link is skipped.
std::optional<Json> transport_json(const TransportSpec& spec);

// The usual query names of the links over TLS (vless, trojan, anytls, tuic,
// hysteria and hysteria2). Nothing when the link asks for TLS the core
// cannot give, so that the link is skipped rather than weakened: a
// certificate pin ("pinSHA256" hashes the whole certificate, "pcs" the
// chain, and sing-box pins public keys only) or an ECH configuration that
// does not decode.
std::optional<TlsSpec> tls_from_query(const ShareUrl& url);
TransportSpec transport_from_query(const ShareUrl& url);

// A bandwidth as hysteria clients write it ("100", "100 Mbps", "1 Gbps",
// "50m", "800 kbps") in whole megabits per second, at least 1; nothing for
// any other text or for more than 1,000,000.
std::optional<unsigned> parse_mbps(std::string_view text);

// A port-hopping list ("443,20000-30000", ranges also written "a:b") as
// sing-box's `server_ports` ("443:443", "20000:30000"); nothing when an
// entry is not a port or a rising range of ports.
std::optional<std::vector<std::string>> port_ranges(std::string_view text);

// The first port of a port-hopping list, for `server_port`.
std::optional<std::uint16_t> first_port(std::string_view text);

// A WireGuard peer and interface, from whichever names a link or a Clash
// mapping gives them.
struct WireguardSpec {
  std::string tag;
  std::string server;
  std::uint16_t port = 0;
  std::string private_key;
  std::string public_key;
  std::string pre_shared_key;
  std::vector<std::string> address;      // "10.0.0.2" or "10.0.0.2/32"
  std::vector<std::string> allowed_ips;  // empty: every address
  std::optional<unsigned> mtu;
  std::vector<unsigned> reserved;
  std::optional<unsigned> keepalive_seconds;
};

// sing-box's WireGuard endpoint (sing-box runs WireGuard as an endpoint, not
// an outbound): {"type":"wireguard","tag","address","private_key","peers":
// [{"address","port","public_key",...}]}. Nothing when a key is not a
// 32-byte base64 key, an address is not an IP address or prefix, there is no
// address, or `reserved` is not three bytes.
std::optional<Json> wireguard_endpoint(const WireguardSpec& spec);

// "1,2,3" or the base64 of three bytes ("AQID"), as clients write
// WireGuard's reserved bytes; nothing for anything else.
std::optional<std::vector<unsigned>> parse_reserved(std::string_view text);

// A Shadowsocks cipher by the name sing-box knows it: "chacha20-poly1305",
// the common name of the IETF construction, is "chacha20-ietf-poly1305";
// any other name stays as written.
std::string shadowsocks_method(const std::string& method);

// Comma-separated values, trimmed, empties dropped.
std::vector<std::string> split_list(std::string_view text);

// Host names and addresses: non-empty, no white space or control characters.
bool is_plausible_server(std::string_view server);

}  // namespace qm::converter
