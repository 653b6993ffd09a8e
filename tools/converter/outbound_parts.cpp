/*
 * Reads TLS, transport, bandwidth, port and WireGuard settings as share links write them and
 * builds the matching sing-box JSON. The work has two steps: tls_from_query and
 * transport_from_query copy query values into plain specs, then tls_json and transport_json render
 * those specs. wireguard_endpoint checks and renders its spec in one go. An empty optional means
 * the setting cannot be expressed, so the caller can drop the link instead of emitting a weaker
 * one. No state is kept between calls; each result depends on the arguments alone.
 */
#include "outbound_parts.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace qm::converter {
namespace {

// "/path?ed=2048" asks for early data in the WebSocket protocol header, the
// way v2ray clients write it into the path.
void move_early_data(std::string& path, Json& transport) {
  // With "/ws?ed=2048" the transport gains max_early_data 2048 and the path becomes "/ws".
  // Whatever does not match exactly, such as "/ws?ed=2048&x=1" or "/ws?x=1&ed=2048", leaves both
  // path and transport untouched.
  std::size_t q = path.find('?');
  if (q == std::string::npos) return;
  std::string_view query = std::string_view(path).substr(q + 1);
  if (!query.starts_with("ed=")) return;
  unsigned value = 0;
  std::string_view digits = query.substr(3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the whole query: an empty value, an overflow or trailing text all end
  // here, before anything is changed.
  if (ec != std::errc() || end != digits.data() + digits.size()) return;
  transport["max_early_data"] = value;
  transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
  path.erase(q);
}

// sing-box reads the ECH configuration as the lines of a PEM block.
Json ech_pem_lines(const std::string& base64) {
  Json lines = Json::array({"-----BEGIN ECH CONFIGS-----"});
  // The last line may be shorter: 100 characters become lines of 64 and 36.
  for (std::size_t at = 0; at < base64.size(); at += 64) lines.push_back(base64.substr(at, 64));
  lines.push_back("-----END ECH CONFIGS-----");
  return lines;
}

// inet_pton accepts only a complete numeric address, so host names and prefixes fail. Sixteen
// bytes hold either family.
bool is_ip_address(const std::string& text) {
  std::array<unsigned char, 16> buffer{};
  return inet_pton(AF_INET, text.c_str(), buffer.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1;
}

// "10.0.0.2" -> "10.0.0.2/32", "fd00::2" -> "fd00::2/128"; a prefix given is
// kept when it fits the address.
std::optional<std::string> ip_prefix(std::string_view text) {
  text = trim(text);
  std::size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  if (!is_ip_address(address)) return std::nullopt;
  // The address is already known to be valid, so a colon is enough to tell IPv6 from IPv4.
  unsigned most = address.find(':') == std::string::npos ? 32 : 128;
  if (slash == std::string_view::npos) return address + "/" + std::to_string(most);
  std::optional<unsigned> bits = parse_uint(text.substr(slash + 1), most);
  if (!bits) return std::nullopt;
  return address + "/" + std::to_string(*bits);
}

// Only the decoded length is tested; wireguard_endpoint then writes the key in its original
// spelling.
bool is_wireguard_key(const std::string& key) {
  std::optional<std::string> bytes = base64_decode_lenient(key);
  return bytes && bytes->size() == 32;
}

}  // namespace

bool is_ech_config(std::string_view text) {
  std::optional<std::string> bytes = base64_decode_lenient(text);
  // An ECHConfigList is a two-byte length and that many bytes of configs.
  if (!bytes || bytes->size() < 6) return false;
  // The length is big-endian: bytes 00 45 mean 69, so the whole must be 71 bytes. The casts keep
  // bytes from 0x80 up from turning negative, and the size test above keeps the subtraction from
  // wrapping.
  std::size_t length = static_cast<unsigned char>((*bytes)[0]) * 256u + static_cast<unsigned char>((*bytes)[1]);
  return length == bytes->size() - 2;
}

Json tls_json(const TlsSpec& spec) {
  // spec.enabled is not consulted here, so the caller must decide whether the outbound gets a TLS
  // object at all.
  Json tls = {{"enabled", true}};
  if (!spec.server_name.empty()) tls["server_name"] = spec.server_name;
  if (spec.insecure) tls["insecure"] = true;
  if (!spec.alpn.empty()) tls["alpn"] = spec.alpn;
  std::string fingerprint = spec.fingerprint;
  // The public key alone switches REALITY on; a short id without it is ignored.
  if (!spec.reality_public_key.empty()) {
    if (fingerprint.empty()) fingerprint = "chrome";
    Json reality = {{"enabled", true}, {"public_key", spec.reality_public_key}};
    if (!spec.reality_short_id.empty()) reality["short_id"] = spec.reality_short_id;
    tls["reality"] = std::move(reality);
  }
  if (!fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
  if (spec.disable_sni) tls["disable_sni"] = true;
  if (!spec.certificate.empty()) tls["certificate"] = spec.certificate;
  if (spec.ech_config) {
    Json ech = {{"enabled", true}};
    if (!spec.ech_config->empty()) ech["config"] = ech_pem_lines(*spec.ech_config);
    tls["ech"] = std::move(ech);
  }
  return tls;
}

std::optional<Json> transport_json(const TransportSpec& spec) {
  const std::string& net = spec.network;
  if (net.empty() || net == "tcp" || net == "raw") {
    // This is a filled optional holding JSON null, which callers must tell apart from the nullopt
    // at the end that rejects the link.
    if (spec.header_type != "http") return Json(nullptr);
    Json t = {{"type", "http"}};
    if (!spec.host.empty()) t["host"] = split_list(spec.host);
    if (!spec.path.empty()) t["path"] = spec.path;
    return t;
  }
  if (net == "ws" || net == "websocket") {
    Json t = {{"type", "ws"}};
    std::string path = spec.path;
    // Works on a copy and must run before the path is written. A path of just "?ed=2048" ends up
    // empty and is then left out.
    move_early_data(path, t);
    if (!path.empty()) t["path"] = path;
    if (!spec.host.empty()) t["headers"] = {{"Host", spec.host}};
    return t;
  }
  if (net == "grpc") {
    Json t = {{"type", "grpc"}};
    if (!spec.service_name.empty()) t["service_name"] = spec.service_name;
    return t;
  }
  if (net == "http" || net == "h2") {
    Json t = {{"type", "http"}};
    if (!spec.host.empty()) t["host"] = split_list(spec.host);
    if (!spec.path.empty()) t["path"] = spec.path;
    return t;
  }
  if (net == "httpupgrade") {
    Json t = {{"type", "httpupgrade"}};
    // Here the host is a single string, unlike the list the http transport takes.
    if (!spec.host.empty()) t["host"] = spec.host;
    if (!spec.path.empty()) t["path"] = spec.path;
    return t;
  }
  if (net == "quic") return Json{{"type", "quic"}};
  return std::nullopt;
}

std::optional<TlsSpec> tls_from_query(const ShareUrl& url) {
  if (url.has_param("pinSHA256") || url.has_param("pcs")) return std::nullopt;
  TlsSpec tls;
  std::string security = url.param("security");
  // Other values leave TLS off, yet the fields below are still filled in.
  tls.enabled = security == "tls" || security == "reality" || security == "xtls";
  tls.server_name = url.param("sni");
  if (tls.server_name.empty()) tls.server_name = url.param("peer");
  tls.insecure = is_truthy(url.param("allowInsecure")) || is_truthy(url.param("insecure")) ||
                 is_truthy(url.param("allow_insecure")) || is_truthy(url.param("skip-cert-verify"));
  tls.disable_sni = is_truthy(url.param("disable_sni"));
  tls.alpn = split_list(url.param("alpn"));
  tls.fingerprint = url.param("fp");
  // tls_json takes a non-empty key as a request for REALITY, so a stray "pbk" in a link with other
  // security must not be copied.
  if (security == "reality") {
    tls.reality_public_key = url.param("pbk");
    tls.reality_short_id = url.param("sid");
  }
  if (url.has_param("ech")) {
    std::string ech = url.param("ech");
    // The value may be a switch or a configuration. A truthy word stores the empty string, a valid
    // list is stored as is, and empty, "0" or "false" leave ECH off; the rest reject the link.
    if (is_truthy(ech)) {
      tls.ech_config = "";
    } else if (is_ech_config(ech)) {
      tls.ech_config = ech;
    } else if (!ech.empty() && lower_ascii(ech) != "0" && lower_ascii(ech) != "false") {
      return std::nullopt;
    }
  }
  return tls;
}

TransportSpec transport_from_query(const ShareUrl& url) {
  TransportSpec t;
  // Nothing is checked here; transport_json later refuses a network it does not know.
  t.network = url.param("type");
  t.header_type = url.param("headerType");
  t.host = url.param("host");
  t.path = url.param("path");
  t.service_name = url.param("serviceName");
  return t;
}

std::string shadowsocks_method(const std::string& method) {
  return method == "chacha20-poly1305" ? "chacha20-ietf-poly1305" : method;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : split(text, ',')) {
    std::string_view item = trim(part);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::optional<unsigned> parse_mbps(std::string_view text) {
  std::string value;
  for (char c : text) {
    // Dropping spaces and folding case turns "100 Mbps" into "100mbps", so the table needs one
    // spelling per unit. It also means "MB" and "Mb" both count as megabits.
    if (c != ' ') value.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  double number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Written as a negation so that NaN is refused along with zero and negative numbers.
  if (ec != std::errc() || end == value.data() || !(number > 0)) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(value.data() + value.size() - end));
  struct Unit {
    std::string_view name;
    double mbps;
  };
  static constexpr std::array<Unit, 24> kUnits = {{
      {"", 1},         {"m", 1},          {"mb", 1},       {"mbps", 1},       {"mbit", 1},   {"mbit/s", 1},
      {"mb/s", 1},     {"k", 0.001},      {"kb", 0.001},   {"kbps", 0.001},   {"kbit", 0.001}, {"kbit/s", 0.001},
      {"g", 1000},     {"gb", 1000},      {"gbps", 1000},  {"gbit", 1000},    {"gbit/s", 1000}, {"t", 1e6},
      {"tb", 1e6},     {"tbps", 1e6},     {"b", 1e-6},     {"bps", 1e-6},     {"bit", 1e-6},  {"bit/s", 1e-6},
  }};
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    // "1.5 Gbps" gives 1500, while "100 kbps" is 0.1, rounds to 0 and is raised to 1 below. The
    // limit is tested before the cast, so the value always fits in unsigned.
    double mbps = std::round(number * u.mbps);
    if (mbps > 1'000'000) return std::nullopt;
    return mbps < 1 ? 1u : static_cast<unsigned>(mbps);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> port_ranges(std::string_view text) {
  std::vector<std::string> ranges;
  for (const std::string& part : split(text, ',')) {
    std::string_view entry = trim(part);
    std::size_t dash = entry.find_first_of("-:");
    std::optional<std::uint16_t> low = parse_port(entry.substr(0, dash));
    // A lone port is its own upper end, so "443" becomes "443:443". One bad entry rejects the
    // whole list.
    std::optional<std::uint16_t> high = dash == std::string_view::npos ? low : parse_port(entry.substr(dash + 1));
    if (!low || !high || *low > *high) return std::nullopt;
    ranges.push_back(std::to_string(*low) + ":" + std::to_string(*high));
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

std::optional<std::uint16_t> first_port(std::string_view text) {
  // Only the text before the first separator is examined: "20000-30000,443" gives 20000 even if a
  // later entry is invalid.
  std::string_view head = trim(text.substr(0, text.find_first_of(",-:")));
  return parse_port(head);
}

std::optional<std::vector<unsigned>> parse_reserved(std::string_view text) {
  std::vector<unsigned> bytes;
  // A comma picks the decimal form; without one the text is taken as base64.
  if (text.find(',') != std::string_view::npos) {
    for (const std::string& part : split(text, ',')) {
      std::optional<unsigned> byte = parse_uint(trim(part), 255);
      if (!byte) return std::nullopt;
      bytes.push_back(*byte);
    }
  } else if (std::optional<std::string> decoded = base64_decode_lenient(text)) {
    // The unsigned loop variable keeps bytes from 0x80 up in the range 128 to 255.
    for (unsigned char c : *decoded) bytes.push_back(c);
  }
  // Also catches text that failed to decode, since the list is then still empty.
  if (bytes.size() != 3) return std::nullopt;
  return bytes;
}

std::optional<Json> wireguard_endpoint(const WireguardSpec& spec) {
  if (!is_plausible_server(spec.server) || spec.port == 0 || spec.address.empty()) return std::nullopt;
  if (!is_wireguard_key(spec.private_key) || !is_wireguard_key(spec.public_key)) return std::nullopt;
  if (!spec.pre_shared_key.empty() && !is_wireguard_key(spec.pre_shared_key)) return std::nullopt;
  // An empty list means the field is absent and is left out of the peer.
  if (!spec.reserved.empty() && spec.reserved.size() != 3) return std::nullopt;
  Json address = Json::array();
  for (const std::string& entry : spec.address) {
    std::optional<std::string> prefix = ip_prefix(entry);
    if (!prefix) return std::nullopt;
    address.push_back(*prefix);
  }
  Json allowed = Json::array();
  for (const std::string& entry : spec.allowed_ips) {
    std::optional<std::string> prefix = ip_prefix(entry);
    if (!prefix) return std::nullopt;
    allowed.push_back(*prefix);
  }
  // With no list given, the peer receives all IPv4 and IPv6 traffic.
  if (allowed.empty()) allowed = {"0.0.0.0/0", "::/0"};
  Json peer = {{"address", spec.server}, {"port", spec.port}, {"public_key", spec.public_key}, {"allowed_ips", allowed}};
  if (!spec.pre_shared_key.empty()) peer["pre_shared_key"] = spec.pre_shared_key;
  if (!spec.reserved.empty()) peer["reserved"] = spec.reserved;
  if (spec.keepalive_seconds) peer["persistent_keepalive_interval"] = *spec.keepalive_seconds;
  Json endpoint = {{"type", "wireguard"}, {"tag", spec.tag}, {"address", address}, {"private_key", spec.private_key},
                   {"peers", Json::array({peer})}};
  if (spec.mtu) endpoint["mtu"] = *spec.mtu;
  return endpoint;
}

bool is_plausible_server(std::string_view server) {
  if (server.empty() || server.size() > 253 + 2) return false;
  // Read as unsigned, so the bytes of a non-ASCII name pass instead of comparing as negative and
  // failing the control character test.
  for (unsigned char c : server) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace qm::converter
