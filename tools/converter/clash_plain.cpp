// Clash proxies of ssh and wireguard.

#include <string>
#include <vector>

#include "clash_fields.h"
#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {

bool add_ssh(const Json& p, Json& out) {
  if (std::string user = field_text(p, "username"); !user.empty()) out["user"] = user;
  if (std::string password = field_text(p, "password"); !password.empty()) out["password"] = password;
  // Clash takes the key itself or a file name; a file name is never carried
  // into the core's configuration.
  if (std::string key = field_text(p, "private-key"); !key.empty()) {
    if (!key.starts_with("-----BEGIN ")) return false;
    out["private_key"] = key;
  }
  if (std::string passphrase = field_text(p, "private-key-passphrase"); !passphrase.empty()) {
    out["private_key_passphrase"] = passphrase;
  }
  if (std::vector<std::string> keys = field_list(field_member(p, "host-key")); !keys.empty()) out["host_key"] = keys;
  if (std::vector<std::string> algorithms = field_list(field_member(p, "host-key-algorithms")); !algorithms.empty()) {
    out["host_key_algorithms"] = algorithms;
  }
  return true;
}

std::optional<Json> clash_wireguard(const Json& p, const std::string& name) {
  // Several peers are Clash's own. Of AmneziaWG's options, the junk packets
  // (jc, jmin, jmax) are sent by the client alone before its handshake, so a
  // plain WireGuard server takes the node without them; the others change
  // the handshake itself and need an AmneziaWG server.
  if (!field_member(p, "peers").is_null()) return std::nullopt;
  if (const Json& amnezia = field_member(p, "amnezia-wg-option"); !amnezia.is_null()) {
    if (!amnezia.is_object()) return std::nullopt;
    for (const auto& [option, value] : amnezia.items()) {
      if (option != "jc" && option != "jmin" && option != "jmax") return std::nullopt;
    }
  }
  std::optional<std::uint16_t> port = parse_port(field_text(p, "port"));
  if (!port) return std::nullopt;
  WireguardSpec spec;
  spec.tag = name;
  spec.server = field_text(p, "server");
  spec.port = *port;
  spec.private_key = field_text(p, "private-key");
  spec.public_key = field_text(p, "public-key");
  spec.pre_shared_key = field_text(p, "pre-shared-key");
  for (const char* key : {"ip", "ipv6"}) {
    if (std::string address = field_text(p, key); !address.empty()) spec.address.push_back(address);
  }
  spec.allowed_ips = field_list(field_member(p, "allowed-ips"));
  if (std::string mtu = field_text(p, "mtu"); !mtu.empty()) {
    spec.mtu = parse_uint(mtu, 65535);
    if (!spec.mtu) return std::nullopt;
  }
  const Json& reserved = field_member(p, "reserved");
  if (reserved.is_array()) {
    for (const Json& byte : reserved) {
      if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 || byte.get<std::int64_t>() > 255) return std::nullopt;
      spec.reserved.push_back(static_cast<unsigned>(byte.get<std::int64_t>()));
    }
  } else if (std::string written = field_text(p, "reserved"); !written.empty()) {
    std::optional<std::vector<unsigned>> bytes = parse_reserved(written);
    if (!bytes) return std::nullopt;
    spec.reserved = *bytes;
  }
  if (std::string keepalive = field_text(p, "persistent-keepalive"); !keepalive.empty()) {
    spec.keepalive_seconds = parse_uint(keepalive, 65535);
    if (!spec.keepalive_seconds) return std::nullopt;
  }
  return wireguard_endpoint(spec);
}

}  // namespace qm::converter
