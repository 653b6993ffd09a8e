#include "outbound_parts.h"

#include <charconv>

#include "base/strings.h"

namespace qm::converter {
namespace {

// "/path?ed=2048" asks for early data in the WebSocket protocol header, the
// way v2ray clients write it into the path.
void move_early_data(std::string& path, Json& transport) {
  std::size_t q = path.find('?');
  if (q == std::string::npos) return;
  std::string_view query = std::string_view(path).substr(q + 1);
  if (!query.starts_with("ed=")) return;
  unsigned value = 0;
  std::string_view digits = query.substr(3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return;
  transport["max_early_data"] = value;
  transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
  path.erase(q);
}

}  // namespace

Json tls_json(const TlsSpec& spec) {
  Json tls = {{"enabled", true}};
  if (!spec.server_name.empty()) tls["server_name"] = spec.server_name;
  if (spec.insecure) tls["insecure"] = true;
  if (!spec.alpn.empty()) tls["alpn"] = spec.alpn;
  std::string fingerprint = spec.fingerprint;
  if (!spec.reality_public_key.empty()) {
    if (fingerprint.empty()) fingerprint = "chrome";
    Json reality = {{"enabled", true}, {"public_key", spec.reality_public_key}};
    if (!spec.reality_short_id.empty()) reality["short_id"] = spec.reality_short_id;
    tls["reality"] = std::move(reality);
  }
  if (!fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
  return tls;
}

std::optional<Json> transport_json(const TransportSpec& spec) {
  const std::string& net = spec.network;
  if (net.empty() || net == "tcp" || net == "raw") {
    if (spec.header_type != "http") return Json(nullptr);
    Json t = {{"type", "http"}};
    if (!spec.host.empty()) t["host"] = split_list(spec.host);
    if (!spec.path.empty()) t["path"] = spec.path;
    return t;
  }
  if (net == "ws" || net == "websocket") {
    Json t = {{"type", "ws"}};
    std::string path = spec.path;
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
    if (!spec.host.empty()) t["host"] = spec.host;
    if (!spec.path.empty()) t["path"] = spec.path;
    return t;
  }
  if (net == "quic") return Json{{"type", "quic"}};
  return std::nullopt;
}

TlsSpec tls_from_query(const ShareUrl& url) {
  TlsSpec tls;
  std::string security = url.param("security");
  tls.enabled = security == "tls" || security == "reality" || security == "xtls";
  tls.server_name = url.param("sni");
  if (tls.server_name.empty()) tls.server_name = url.param("peer");
  tls.insecure = is_truthy(url.param("allowInsecure")) || is_truthy(url.param("insecure")) ||
                 is_truthy(url.param("skip-cert-verify"));
  tls.alpn = split_list(url.param("alpn"));
  tls.fingerprint = url.param("fp");
  if (security == "reality") {
    tls.reality_public_key = url.param("pbk");
    tls.reality_short_id = url.param("sid");
  }
  return tls;
}

TransportSpec transport_from_query(const ShareUrl& url) {
  TransportSpec t;
  t.network = url.param("type");
  t.header_type = url.param("headerType");
  t.host = url.param("host");
  t.path = url.param("path");
  t.service_name = url.param("serviceName");
  return t;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : split(text, ',')) {
    std::string_view item = trim(part);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

bool is_plausible_server(std::string_view server) {
  if (server.empty() || server.size() > 253 + 2) return false;
  for (unsigned char c : server) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace qm::converter
