#include "links.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/shown_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "link_parsers.h"
#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {

std::string link_tag(const std::string& fragment, const std::string& server, std::uint16_t port) {
  std::string tag = neutralise_shown_text(fragment);
  if (tag.empty()) tag = (server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" + std::to_string(port);
  return tag;
}

std::optional<Json> base_outbound(std::string_view type, const std::string& server, std::string_view port_text,
                                  const std::string& fragment) {
  if (!is_plausible_server(server)) return std::nullopt;
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) return std::nullopt;
  return Json{{"type", type}, {"tag", link_tag(fragment, server, *port)}, {"server", server}, {"server_port", *port}};
}

namespace {

bool add_transport(Json& outbound, const TransportSpec& spec) {
  std::optional<Json> transport = transport_json(spec);
  if (!transport) return false;
  if (!transport->is_null()) outbound["transport"] = std::move(*transport);
  return true;
}

// "host:port" or "[v6]:port" from the legacy shadowsocks body.
bool split_legacy_host(std::string_view hostport, std::string& host, std::string& port) {
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(hostport.substr(1, close - 1));
    port = std::string(hostport.substr(close + 2));
    return true;
  }
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hostport.substr(0, colon));
  port = std::string(hostport.substr(colon + 1));
  return true;
}

std::optional<Json> shadowsocks_plugin(Json outbound, const std::string& plugin) {
  if (plugin.empty()) return outbound;
  std::size_t semi = plugin.find(';');
  std::string name = plugin.substr(0, semi);
  if (name == "simple-obfs" || name == "obfs") name = "obfs-local";
  if (name != "obfs-local" && name != "v2ray-plugin") return std::nullopt;
  outbound["plugin"] = name;
  if (semi != std::string::npos) outbound["plugin_opts"] = plugin.substr(semi + 1);
  return outbound;
}

std::optional<Json> parse_vmess(std::string_view link);
std::optional<Json> parse_vless(std::string_view link);

// The canonical text form of a UUID (8-4-4-4-12 hexadecimal digits).
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// A cipher's name as methods are written: letters, digits, '-', '_', '.'.
bool is_method_name(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// Collectors hand out VMess and VLESS links under the "ss" scheme: a VLESS
// link's UUID stands where the base64 of "method:password" would, and a
// VMess link's base64 JSON where the legacy base64 of the whole node would.
// Such a body is read as the link it is; any other body whose credential
// does not decode to a method name and a password is no Shadowsocks link.
std::optional<Json> parse_ss(std::string_view link) {
  std::string_view body = link.substr(link.find("://") + 3);
  std::string_view head = body.substr(0, body.find_first_of("#?"));
  std::string method, password, host, port, fragment, plugin;
  if (head.find('@') == std::string_view::npos) {
    // Legacy form: base64("method:password@host:port"), fragment and query outside.
    if (std::size_t hash = body.find('#'); hash != std::string_view::npos) fragment = percent_decode(body.substr(hash + 1));
    while (head.ends_with('/')) head.remove_suffix(1);
    std::optional<std::string> decoded = base64_decode_lenient(percent_decode(head));
    if (!decoded) return std::nullopt;
    if (trim(*decoded).starts_with('{')) return parse_vmess("vmess://" + std::string(body));
    std::size_t at = decoded->rfind('@');
    if (at == std::string::npos) return std::nullopt;
    std::string userinfo = decoded->substr(0, at);
    std::size_t colon = userinfo.find(':');
    if (colon == std::string::npos) return std::nullopt;
    method = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
    if (!split_legacy_host(std::string_view(*decoded).substr(at + 1), host, port)) return std::nullopt;
    if (std::optional<ShareUrl> url = split_share_url(link)) plugin = url->param("plugin");
  } else {
    std::optional<ShareUrl> url = split_share_url(link);
    if (!url) return std::nullopt;
    std::string userinfo = percent_decode(url->userinfo);
    if (is_uuid_text(userinfo)) return parse_vless("vless://" + std::string(body));
    if (userinfo.find(':') == std::string::npos) {
      std::optional<std::string> decoded = base64_decode_lenient(userinfo);
      if (!decoded) return std::nullopt;
      userinfo = *decoded;
    }
    std::size_t colon = userinfo.find(':');
    if (colon == std::string::npos) return std::nullopt;
    method = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
    host = url->host;
    port = url->port;
    fragment = url->fragment;
    plugin = url->param("plugin");
  }
  if (!is_method_name(method) || password.empty() || !is_valid_utf8(password)) return std::nullopt;
  method = shadowsocks_method(method);
  std::optional<Json> out = base_outbound("shadowsocks", host, port, fragment);
  if (!out) return std::nullopt;
  (*out)["method"] = method;
  (*out)["password"] = password;
  return shadowsocks_plugin(std::move(*out), plugin);
}

// vmess JSON fields are strings or numbers depending on the tool that wrote them.
std::string field(const Json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return {};
}

std::optional<Json> parse_vmess(std::string_view link) {
  std::string_view body = link.substr(link.find("://") + 3);
  body = body.substr(0, body.find('#'));
  std::optional<std::string> decoded = base64_decode_lenient(body);
  if (!decoded) return std::nullopt;
  Result<Json> doc = parse_json_strict(*decoded, JsonLimits{.max_depth = 8, .allow_duplicate_members = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string uuid = field(*doc, "id");
  if (uuid.empty()) return std::nullopt;
  std::optional<Json> out = base_outbound("vmess", field(*doc, "add"), field(*doc, "port"), field(*doc, "ps"));
  if (!out) return std::nullopt;
  (*out)["uuid"] = uuid;
  std::string security = field(*doc, "scy");
  (*out)["security"] = security.empty() ? "auto" : security;
  std::string aid = field(*doc, "aid");
  std::optional<unsigned> alter_id = aid.empty() ? 0u : parse_uint(aid, 65535);
  if (!alter_id) return std::nullopt;
  (*out)["alter_id"] = *alter_id;
  std::string tls = field(*doc, "tls");
  if (tls == "tls") {
    TlsSpec spec;
    spec.enabled = true;
    spec.server_name = field(*doc, "sni");
    spec.insecure = is_truthy(field(*doc, "allowInsecure")) || is_truthy(field(*doc, "skip-cert-verify"));
    spec.alpn = split_list(field(*doc, "alpn"));
    spec.fingerprint = field(*doc, "fp");
    if (spec.server_name.empty()) spec.server_name = field(*doc, "host");
    (*out)["tls"] = tls_json(spec);
  }
  TransportSpec transport{.network = field(*doc, "net"),
                          .header_type = field(*doc, "type"),
                          .host = field(*doc, "host"),
                          .path = field(*doc, "path"),
                          .service_name = field(*doc, "path")};
  if (!add_transport(*out, transport)) return std::nullopt;
  return out;
}

std::optional<Json> parse_vless(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::string uuid = percent_decode(url->userinfo);
  if (uuid.empty()) return std::nullopt;
  std::optional<Json> out = base_outbound("vless", url->host, url->port, url->fragment);
  if (!out) return std::nullopt;
  (*out)["uuid"] = uuid;
  if (std::string flow = url->param("flow"); !flow.empty()) (*out)["flow"] = flow;
  // VLESS encryption other than none is a newer protocol sing-box lacks.
  if (std::string encryption = url->param("encryption"); !encryption.empty() && encryption != "none") return std::nullopt;
  std::optional<TlsSpec> tls = tls_from_query(*url);
  if (!tls) return std::nullopt;
  if (tls->enabled) (*out)["tls"] = tls_json(*tls);
  if (!add_transport(*out, transport_from_query(*url))) return std::nullopt;
  return out;
}

std::optional<Json> parse_trojan(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::string password = percent_decode(url->userinfo);
  if (password.empty()) return std::nullopt;
  std::optional<Json> out = base_outbound("trojan", url->host, url->port, url->fragment);
  if (!out) return std::nullopt;
  (*out)["password"] = password;
  std::optional<TlsSpec> tls = tls_from_query(*url);
  if (!tls) return std::nullopt;
  // Trojan runs over TLS unless the link says otherwise.
  tls->enabled = url->param("security") != "none";
  if (tls->enabled) (*out)["tls"] = tls_json(*tls);
  if (!add_transport(*out, transport_from_query(*url))) return std::nullopt;
  return out;
}

// anytls://password@host:port/?sni=...&insecure=1#tag, always over TLS.
std::optional<Json> parse_anytls(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::string password = percent_decode(url->userinfo);
  if (password.empty()) return std::nullopt;
  std::optional<Json> out = base_outbound("anytls", url->host, url->port, url->fragment);
  std::optional<TlsSpec> tls = tls_from_query(*url);
  if (!out || !tls) return std::nullopt;
  (*out)["password"] = password;
  tls->enabled = true;
  (*out)["tls"] = tls_json(*tls);
  return out;
}

}  // namespace

std::optional<Json> parse_share_link(std::string_view link) {
  std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(link.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "ss") return parse_ss(link);
  if (scheme == "vmess") return parse_vmess(link);
  if (scheme == "vless") return parse_vless(link);
  if (scheme == "trojan") return parse_trojan(link);
  if (scheme == "hysteria2" || scheme == "hy2") return parse_hysteria2(link);
  if (scheme == "hysteria") return parse_hysteria(link);
  if (scheme == "tuic") return parse_tuic(link);
  if (scheme == "anytls") return parse_anytls(link);
  if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return parse_socks(link);
  if (scheme == "ssh") return parse_ssh(link);
  if (scheme == "wireguard" || scheme == "wg") return parse_wireguard(link);
  return std::nullopt;
}

}  // namespace qm::converter
