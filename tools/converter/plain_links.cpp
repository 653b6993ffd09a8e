// Share links of socks, ssh and wireguard: protocols that carry their own
// security or none, with no TLS settings in the link.

#include <string>
#include <vector>

#include "base/utf8.h"
#include "link_parsers.h"
#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {
namespace {

// "user:password", or the base64 of it as v2rayN writes socks links.
std::pair<std::string, std::string> account(const std::string& userinfo) {
  std::string plain = userinfo;
  if (plain.find(':') == std::string::npos) {
    std::optional<std::string> decoded = base64_decode_lenient(plain);
    if (decoded && is_valid_utf8(*decoded) && decoded->find(':') != std::string::npos) plain = *decoded;
  }
  std::size_t colon = plain.find(':');
  if (colon == std::string::npos) return {plain, ""};
  return {plain.substr(0, colon), plain.substr(colon + 1)};
}

}  // namespace

// socks://BASE64(user:password)@host:port#tag, socks5://user:password@...
std::optional<Json> parse_socks(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::optional<Json> out = base_outbound("socks", url->host, url->port, url->fragment);
  if (!out) return std::nullopt;
  (*out)["version"] = "5";
  auto [user, password] = account(percent_decode(url->userinfo));
  if (!user.empty()) (*out)["username"] = user;
  if (!password.empty()) (*out)["password"] = password;
  return out;
}

// ssh://user:password@host[:port]?private_key=...&host_key=...#tag; the
// query names are sing-box's own, also in camel case. A private key must be
// the key itself: a file name is never carried into the core's
// configuration.
std::optional<Json> parse_ssh(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::optional<Json> out = base_outbound("ssh", url->host, url->port.empty() ? "22" : url->port, url->fragment);
  if (!out) return std::nullopt;
  auto [user, password] = account(percent_decode(url->userinfo));
  if (!user.empty()) (*out)["user"] = user;
  if (!password.empty()) (*out)["password"] = password;
  std::string key = url->param({"private_key", "privateKey"});
  if (!key.empty()) {
    if (!key.starts_with("-----BEGIN ")) return std::nullopt;
    (*out)["private_key"] = key;
  }
  if (std::string passphrase = url->param({"private_key_passphrase", "privateKeyPassphrase"}); !passphrase.empty()) {
    (*out)["private_key_passphrase"] = passphrase;
  }
  if (std::vector<std::string> keys = split_list(url->param({"host_key", "hostKey"})); !keys.empty()) {
    (*out)["host_key"] = keys;
  }
  std::vector<std::string> algorithms = split_list(url->param({"host_key_algorithms", "hostKeyAlgorithms"}));
  if (!algorithms.empty()) (*out)["host_key_algorithms"] = algorithms;
  if (std::string version = url->param({"client_version", "clientVersion"}); !version.empty()) {
    (*out)["client_version"] = version;
  }
  return out;
}

// wireguard://PRIVATE_KEY@host:port/?publickey=...&address=10.0.0.2/32,fd00::2
// &mtu=1420&reserved=1,2,3&presharedkey=...#tag (also wg://): a sing-box
// endpoint.
std::optional<Json> parse_wireguard(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::optional<std::uint16_t> port = parse_port(url->port);
  if (!port) return std::nullopt;
  WireguardSpec spec;
  spec.tag = link_tag(url->fragment, url->host, *port);
  spec.server = url->host;
  spec.port = *port;
  spec.private_key = percent_decode(url->userinfo);
  if (spec.private_key.empty()) spec.private_key = url->param({"privatekey", "private_key", "privateKey", "secretKey"});
  spec.public_key = url->param({"publickey", "public_key", "publicKey", "peer_public_key", "peerPublicKey"});
  spec.pre_shared_key = url->param({"presharedkey", "pre_shared_key", "preSharedKey", "psk"});
  spec.address = split_list(url->param({"address", "ip", "local_address"}));
  spec.allowed_ips = split_list(url->param({"allowed_ips", "allowedips", "allowedIPs"}));
  if (std::string mtu = url->param("mtu"); !mtu.empty()) {
    spec.mtu = parse_uint(mtu, 65535);
    if (!spec.mtu) return std::nullopt;
  }
  if (std::string reserved = url->param("reserved"); !reserved.empty()) {
    std::optional<std::vector<unsigned>> bytes = parse_reserved(reserved);
    if (!bytes) return std::nullopt;
    spec.reserved = *bytes;
  }
  if (std::string keepalive = url->param({"keepalive", "persistent_keepalive_interval"}); !keepalive.empty()) {
    spec.keepalive_seconds = parse_uint(keepalive, 65535);
    if (!spec.keepalive_seconds) return std::nullopt;
  }
  return wireguard_endpoint(spec);
}

}  // namespace qm::converter
