#include "clash_proxies.h"

#include <string>
#include <vector>

#include "clash_fields.h"
#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {
namespace {

std::optional<Json> clash_transport(const Json& p) {
  std::string network = field_text(p, "network");
  if (network.empty() || network == "tcp") return Json(nullptr);
  if (network == "ws" && field_flag(field_member(p, "ws-opts"), "v2ray-http-upgrade")) {
    const Json& opts = field_member(p, "ws-opts");
    Json t = {{"type", "httpupgrade"}};
    if (std::string path = field_text(opts, "path"); !path.empty()) t["path"] = path;
    if (std::string host = field_text(field_member(opts, "headers"), "Host"); !host.empty()) t["host"] = host;
    return t;
  }
  if (network == "ws") {
    const Json& opts = field_member(p, "ws-opts");
    Json t = {{"type", "ws"}};
    if (std::string path = field_text(opts, "path"); !path.empty()) t["path"] = path;
    if (std::string host = field_text(field_member(opts, "headers"), "Host"); !host.empty()) t["headers"] = {{"Host", host}};
    if (std::optional<unsigned> early = parse_uint(field_text(opts, "max-early-data"), 1u << 20)) {
      t["max_early_data"] = *early;
      t["early_data_header_name"] = field_text(opts, "early-data-header-name");
    }
    return t;
  }
  if (network == "grpc") {
    Json t = {{"type", "grpc"}};
    std::string service = field_text(field_member(p, "grpc-opts"), "grpc-service-name");
    if (!service.empty()) t["service_name"] = service;
    return t;
  }
  if (network == "h2" || network == "http") {
    const Json& opts = field_member(p, network == "h2" ? "h2-opts" : "http-opts");
    Json t = {{"type", "http"}};
    std::vector<std::string> hosts = network == "h2" ? field_list(field_member(opts, "host")) : field_list(field_member(field_member(opts, "headers"), "Host"));
    if (!hosts.empty()) t["host"] = hosts;
    std::vector<std::string> paths = field_list(field_member(opts, "path"));
    if (!paths.empty()) t["path"] = paths.front();
    return t;
  }
  return std::nullopt;
}

std::string shadowsocks_plugin_opts(const std::string& plugin, const Json& opts) {
  std::string out;
  auto add = [&](const std::string& item) { out += (out.empty() ? "" : ";") + item; };
  if (plugin == "obfs-local") {
    if (std::string mode = field_text(opts, "mode"); !mode.empty()) add("obfs=" + mode);
    if (std::string host = field_text(opts, "host"); !host.empty()) add("obfs-host=" + host);
  } else {
    if (std::string mode = field_text(opts, "mode"); !mode.empty()) add("mode=" + mode);
    if (field_flag(opts, "tls")) add("tls");
    if (std::string host = field_text(opts, "host"); !host.empty()) add("host=" + host);
    if (std::string path = field_text(opts, "path"); !path.empty()) add("path=" + path);
  }
  return out;
}

bool add_shadowsocks(const Json& p, Json& out) {
  std::string cipher = field_text(p, "cipher");
  std::string password = field_text(p, "password");
  if (cipher.empty() || password.empty()) return false;
  out["method"] = shadowsocks_method(cipher);
  out["password"] = password;
  std::string plugin = field_text(p, "plugin");
  if (plugin.empty()) return true;
  if (plugin == "obfs" || plugin == "simple-obfs") plugin = "obfs-local";
  if (plugin != "obfs-local" && plugin != "v2ray-plugin") return false;
  out["plugin"] = plugin;
  if (std::string opts = shadowsocks_plugin_opts(plugin, field_member(p, "plugin-opts")); !opts.empty()) {
    out["plugin_opts"] = opts;
  }
  return true;
}

// The members of the types over TLS that carry a password: trojan and
// anytls.
bool add_password_over_tls(const std::string& type, const Json& p, Json& out) {
  std::string password = field_text(p, "password");
  if (password.empty()) return false;
  out["password"] = password;
  if (type != "anytls") return true;
  for (auto [from, to] : {std::pair{"idle-session-check-interval", "idle_session_check_interval"},
                          std::pair{"idle-session-timeout", "idle_session_timeout"}}) {
    std::string seconds = field_text(p, from);
    if (seconds.empty()) continue;
    if (!parse_uint(seconds, 86'400)) return false;
    out[to] = seconds + "s";
  }
  if (std::string idle = field_text(p, "min-idle-session"); !idle.empty()) {
    std::optional<unsigned> count = parse_uint(idle, 65535);
    if (!count) return false;
    out["min_idle_session"] = *count;
  }
  return true;
}

bool add_uuid_members(const std::string& type, const Json& p, Json& out) {
  std::string uuid = field_text(p, "uuid");
  if (uuid.empty()) return false;
  out["uuid"] = uuid;
  if (type == "vmess") {
    std::string cipher = field_text(p, "cipher");
    out["security"] = cipher.empty() ? "auto" : cipher;
    std::string alter = field_text(p, "alterId");
    std::optional<unsigned> alter_id = alter.empty() ? 0u : parse_uint(alter, 65535);
    if (!alter_id) return false;
    out["alter_id"] = *alter_id;
    return true;
  }
  // VLESS encryption other than none is a newer protocol sing-box lacks.
  if (std::string encryption = field_text(p, "encryption"); !encryption.empty() && encryption != "none") return false;
  if (std::string flow = field_text(p, "flow"); !flow.empty()) out["flow"] = flow;
  return true;
}

// Type-specific members; false when the entry cannot be used. `tls` says
// whether the type runs over TLS whatever the mapping says.
bool add_members(const std::string& type, const Json& p, Json& out, bool& tls) {
  // Clash carries shadowsocks' TLS and transports in its plugins.
  tls = false;
  if (type == "ss") return add_shadowsocks(p, out);
  tls = field_flag(p, "tls");
  if (type == "vmess" || type == "vless") return add_uuid_members(type, p, out);
  tls = true;
  if (type == "trojan" || type == "anytls") return add_password_over_tls(type, p, out);
  if (type == "hysteria") return add_hysteria(p, out);
  if (type == "hysteria2") return add_hysteria2(p, out);
  if (type == "tuic") return add_tuic(p, out);
  tls = false;
  if (type == "ssh") return add_ssh(p, out);
  if (type == "socks5" || type == "http") {
    // sing-box's socks outbound has no TLS: one that asks for it is skipped
    // rather than run in the clear.
    if (type == "socks5" && field_flag(p, "tls")) return false;
    if (type == "socks5") out["version"] = "5";
    if (std::string user = field_text(p, "username"); !user.empty()) out["username"] = user;
    if (std::string password = field_text(p, "password"); !password.empty()) out["password"] = password;
    tls = type == "http" && field_flag(p, "tls");
    return true;
  }
  return false;
}

std::string sing_box_type(const std::string& clash_type) {
  if (clash_type == "ss") return "shadowsocks";
  if (clash_type == "socks5") return "socks";
  return clash_type;
}

// The port a proxy is dialled at. A hysteria proxy that hops over a port
// list may leave `port` out or write 0: it is dialled at the list's first.
std::optional<std::uint16_t> clash_port(const Json& proxy, const std::string& type) {
  std::string written = field_text(proxy, "port");
  if (type == "ssh" && written.empty()) return 22;
  bool hopping = (type == "hysteria" || type == "hysteria2") && !field_text(proxy, "ports").empty();
  if (hopping && (written.empty() || written == "0")) return first_port(field_text(proxy, "ports"));
  return parse_port(written);
}

std::optional<Json> clash_outbound(const Json& proxy, const std::string& name, const std::string& type) {
  if (type == "wireguard") return clash_wireguard(proxy, name);
  std::string server = field_text(proxy, "server");
  std::optional<std::uint16_t> port = clash_port(proxy, type);
  if (!is_plausible_server(server) || !port) return std::nullopt;
  Json out = {{"type", sing_box_type(type)}, {"tag", name}, {"server", server}, {"server_port", *port}};
  bool tls = false;
  if (!add_members(type, proxy, out, tls)) return std::nullopt;
  if (tls) {
    std::optional<TlsSpec> spec = clash_tls(proxy);
    if (!spec) return std::nullopt;
    spec->enabled = true;
    out["tls"] = tls_json(*spec);
  }
  if (type == "vmess" || type == "vless" || type == "trojan") {
    std::optional<Json> transport = clash_transport(proxy);
    if (!transport) return std::nullopt;
    if (!transport->is_null()) out["transport"] = std::move(*transport);
  }
  return out;
}

}  // namespace

std::optional<Json> parse_clash_proxy(const Json& proxy) {
  if (!proxy.is_object()) return std::nullopt;
  std::string name = field_text(proxy, "name");
  std::string type = field_text(proxy, "type");
  if (name.empty()) return std::nullopt;
  std::optional<Json> out = clash_outbound(proxy, name, type);
  // A proxy dialled through another one ("dialer-proxy") keeps its chain:
  // sing-box dials it through its detour; DIRECT is the direct outbound.
  if (std::string dialer = field_text(proxy, "dialer-proxy"); out && !dialer.empty()) {
    (*out)["detour"] = dialer == "DIRECT" ? "direct" : dialer;
  }
  return out;
}

}  // namespace qm::converter
