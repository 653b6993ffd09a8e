#include "clash_proxies.h"

#include <string>
#include <vector>

#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {
namespace {

// A member as text: strings as they are, numbers in decimal, else empty.
std::string text(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

bool flag(const Json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && is_truthy(it->get<std::string>());
}

const Json& member(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// A list given as an array of strings or as one comma-separated string.
std::vector<std::string> list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) return split_list(value.get<std::string>());
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

TlsSpec clash_tls(const Json& p) {
  TlsSpec tls;
  tls.server_name = text(p, "servername");
  if (tls.server_name.empty()) tls.server_name = text(p, "sni");
  tls.insecure = flag(p, "skip-cert-verify");
  tls.alpn = list(member(p, "alpn"));
  tls.fingerprint = text(p, "client-fingerprint");
  const Json& reality = member(p, "reality-opts");
  tls.reality_public_key = text(reality, "public-key");
  tls.reality_short_id = text(reality, "short-id");
  return tls;
}

std::optional<Json> clash_transport(const Json& p) {
  std::string network = text(p, "network");
  if (network.empty() || network == "tcp") return Json(nullptr);
  if (network == "ws") {
    const Json& opts = member(p, "ws-opts");
    Json t = {{"type", "ws"}};
    if (std::string path = text(opts, "path"); !path.empty()) t["path"] = path;
    if (std::string host = text(member(opts, "headers"), "Host"); !host.empty()) t["headers"] = {{"Host", host}};
    if (std::optional<unsigned> early = parse_uint(text(opts, "max-early-data"), 1u << 20)) {
      t["max_early_data"] = *early;
      t["early_data_header_name"] = text(opts, "early-data-header-name");
    }
    return t;
  }
  if (network == "grpc") {
    Json t = {{"type", "grpc"}};
    std::string service = text(member(p, "grpc-opts"), "grpc-service-name");
    if (!service.empty()) t["service_name"] = service;
    return t;
  }
  if (network == "h2" || network == "http") {
    const Json& opts = member(p, network == "h2" ? "h2-opts" : "http-opts");
    Json t = {{"type", "http"}};
    std::vector<std::string> hosts = network == "h2" ? list(member(opts, "host")) : list(member(member(opts, "headers"), "Host"));
    if (!hosts.empty()) t["host"] = hosts;
    std::vector<std::string> paths = list(member(opts, "path"));
    if (!paths.empty()) t["path"] = paths.front();
    return t;
  }
  return std::nullopt;
}

std::string shadowsocks_plugin_opts(const std::string& plugin, const Json& opts) {
  std::string out;
  auto add = [&](const std::string& item) { out += (out.empty() ? "" : ";") + item; };
  if (plugin == "obfs-local") {
    if (std::string mode = text(opts, "mode"); !mode.empty()) add("obfs=" + mode);
    if (std::string host = text(opts, "host"); !host.empty()) add("obfs-host=" + host);
  } else {
    if (std::string mode = text(opts, "mode"); !mode.empty()) add("mode=" + mode);
    if (flag(opts, "tls")) add("tls");
    if (std::string host = text(opts, "host"); !host.empty()) add("host=" + host);
    if (std::string path = text(opts, "path"); !path.empty()) add("path=" + path);
  }
  return out;
}

bool add_shadowsocks(const Json& p, Json& out) {
  std::string cipher = text(p, "cipher");
  std::string password = text(p, "password");
  if (cipher.empty() || password.empty()) return false;
  out["method"] = cipher;
  out["password"] = password;
  std::string plugin = text(p, "plugin");
  if (plugin.empty()) return true;
  if (plugin == "obfs" || plugin == "simple-obfs") plugin = "obfs-local";
  if (plugin != "obfs-local" && plugin != "v2ray-plugin") return false;
  out["plugin"] = plugin;
  if (std::string opts = shadowsocks_plugin_opts(plugin, member(p, "plugin-opts")); !opts.empty()) {
    out["plugin_opts"] = opts;
  }
  return true;
}

// Type-specific members; false when the entry cannot be used.
bool add_members(const std::string& type, const Json& p, Json& out) {
  bool tls = flag(p, "tls");
  if (type == "ss") {
    return add_shadowsocks(p, out);
  } else if (type == "vmess" || type == "vless") {
    std::string uuid = text(p, "uuid");
    if (uuid.empty()) return false;
    out["uuid"] = uuid;
    if (type == "vmess") {
      std::string cipher = text(p, "cipher");
      out["security"] = cipher.empty() ? "auto" : cipher;
      std::string alter = text(p, "alterId");
      std::optional<unsigned> alter_id = alter.empty() ? 0u : parse_uint(alter, 65535);
      if (!alter_id) return false;
      out["alter_id"] = *alter_id;
    } else if (std::string flow = text(p, "flow"); !flow.empty()) {
      out["flow"] = flow;
    }
  } else if (type == "trojan" || type == "hysteria2") {
    std::string password = text(p, "password");
    if (type == "trojan" && password.empty()) return false;
    if (!password.empty()) out["password"] = password;
    tls = true;
    if (std::string obfs = text(p, "obfs"); type == "hysteria2" && !obfs.empty()) {
      if (obfs != "salamander") return false;
      out["obfs"] = {{"type", obfs}, {"password", text(p, "obfs-password")}};
    }
  } else if (type == "socks5" || type == "http") {
    if (type == "socks5") out["version"] = "5";
    if (std::string user = text(p, "username"); !user.empty()) out["username"] = user;
    if (std::string password = text(p, "password"); !password.empty()) out["password"] = password;
    if (type == "socks5") tls = false;  // sing-box's socks outbound has no TLS
  } else {
    return false;
  }
  if (tls) {
    TlsSpec spec = clash_tls(p);
    spec.enabled = true;
    out["tls"] = tls_json(spec);
  }
  return true;
}

std::string sing_box_type(const std::string& clash_type) {
  if (clash_type == "ss") return "shadowsocks";
  if (clash_type == "socks5") return "socks";
  return clash_type;
}

}  // namespace

std::optional<Json> parse_clash_proxy(const Json& proxy) {
  if (!proxy.is_object()) return std::nullopt;
  std::string name = text(proxy, "name");
  std::string type = text(proxy, "type");
  std::string server = text(proxy, "server");
  std::optional<std::uint16_t> port = parse_port(text(proxy, "port"));
  if (name.empty() || !is_plausible_server(server) || !port) return std::nullopt;
  Json out = {{"type", sing_box_type(type)}, {"tag", name}, {"server", server}, {"server_port", *port}};
  if (!add_members(type, proxy, out)) return std::nullopt;
  if (type != "socks5" && type != "hysteria2") {
    std::optional<Json> transport = clash_transport(proxy);
    if (!transport) return std::nullopt;
    if (!transport->is_null()) out["transport"] = std::move(*transport);
  }
  return out;
}

}  // namespace qm::converter
