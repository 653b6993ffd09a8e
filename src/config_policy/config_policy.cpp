#include "config_policy/config_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include "base/message_keys.h"
#include "base/shown_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config_policy/member_names.h"

namespace qm {

namespace {

constexpr std::array<std::string_view, 7> kTopLevel = {"log",       "dns",       "route",       "inbounds",
                                                      "outbounds", "endpoints", "experimental"};
constexpr std::array<std::string_view, 10> kTunInboundMembers = {
    "type",         "tag",      "address", "mtu",           "auto_route",
    "strict_route", "dns_mode", "stack",   "auto_redirect", "route_exclude_address"};
constexpr std::array<std::string_view, 4> kMixedInboundMembers = {"type", "tag", "listen", "listen_port"};
constexpr std::array<std::string_view, 19> kTunOutboundTypes = {
    "dns",      "tuic",      "http",        "block",          "vmess",          "vless",
    "socks",    "direct",    "trojan",      "anytls",         "urltest",        "selector",
    "hysteria", "hysteria2", "socks-tls",   "shadowsocks",    "clash-url-test", "clash-fallback",
    "clash-load-balance"};
// A WireGuard node is an endpoint in the core's document, not an outbound.
constexpr std::array<std::string_view, 1> kTunEndpointTypes = {"wireguard"};
constexpr std::array<std::string_view, 13> kForbiddenNames = {
    "acme",      "output",     "script",      "include",           "command",
    "directory", "cache_file", "external_ui", "working_directory", "external_ui_download_url",
    "netns",
    // The tor outbound's command line and its torrc: "ClientTransportPlugin
    // ... exec" runs any program, other lines name files.
    "extra_args", "torrc"};
constexpr std::array<std::string_view, 2> kTunAddresses = {"172.19.0.1/30", "fdfe:dcba:9876::1/126"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

Error option_error(std::string_view key, std::string_view option) {
  return Error{std::string(key), {}, {{"option", Json(option)}}};
}

std::unexpected<Error> forbidden(std::string_view option) {
  return fail(option_error(keys::kTunConfigForbiddenOption, option));
}

std::unexpected<Error> device_option(std::string_view option) { return fail(config_policy_error(option)); }

// Set to something other than "off": a value of false, 0 or null changes
// nothing, as a document that spells out every member has it.
bool switched_on(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != Json(0);
  return true;
}

// A node of the document: an element of "outbounds" or "endpoints".
bool is_node(std::string_view holder) { return holder == "outbounds" || holder == "endpoints"; }

// What a subscription's node must not bring into the core: a listener the
// user did not ask for (a wireguard endpoint listens on every address at
// its listen_port, Allow LAN or not; a tailscale endpoint accepts
// connections from every machine of its tailnet and keeps its state in
// files of its own), or a network interface of its own on the machine.
// `key` is the member's folded name, `name` as written.
Status check_node_member(std::string_view key, std::string_view name, const Json& value, std::string_view holder) {
  if (holder == "endpoints" && key == "type" && value == Json("tailscale"))
    return fail(option_error(keys::kConfigForbiddenListener, "tailscale"));
  if ((key == "listen" || key == "listen_port") && switched_on(value))
    return fail(option_error(keys::kConfigForbiddenListener, name));
  if ((key == "system" || key == "system_interface") && switched_on(value))
    return fail(option_error(keys::kConfigForbiddenSystemChange, name));
  return {};
}

// Documents built in code hold signed integers; parsed ones unsigned.
std::optional<std::uint64_t> unsigned_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool in_range(const Json& value, std::uint64_t low, std::uint64_t high) {
  std::optional<std::uint64_t> n = unsigned_of(value);
  return n && *n >= low && *n <= high;
}

// `member` as the core reads it, in any letter case.
bool has_string(const Json& object, std::string_view member, std::string_view expected) {
  const Json* value = find_member(object, member);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool forbidden_name(std::string_view name, const Json& object, std::string_view holder) {
  if (one_of(kForbiddenNames, name)) return true;
  if (name == "path") {
    bool doh_server = holder == "servers" && has_string(object, "type", "https");
    return !(doh_server || holder == "transport");
  }
  if (name.size() < 5) return false;
  if (name.ends_with("_path")) return name != "process_path";
  return name.ends_with("_paths") || name.ends_with("_file") || name.ends_with("_files") ||
         name.ends_with("_directory");
}

bool accepted_rule_set_element(const Json& element) {
  if (element.is_string()) return true;
  if (!element.is_object()) return false;
  if (has_string(element, "type", "inline")) {
    const Json* rules = find_member(element, "rules");
    return rules != nullptr && rules->is_array();
  }
  if (has_string(element, "type", "remote")) {
    const Json* url = find_member(element, "url");
    return url != nullptr && url->is_string() && url->get_ref<const std::string&>().starts_with("https://");
  }
  return false;
}

bool accepted_rule_set(const Json& value) {
  if (value.is_string()) return true;
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    if (!accepted_rule_set_element(element)) return false;
  }
  return true;
}

struct SocketAddress {
  std::string text;  // the standard form: "a.b.c.d:port" or "[v6]:port"
  bool loopback = false;
  std::uint16_t port = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A literal IP address and port; host names do not parse.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<std::uint16_t> port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string literal(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    bool loopback = IN6_IS_ADDR_LOOPBACK(&address);
    return SocketAddress{"[" + std::string(buffer) + "]:" + std::to_string(*port), loopback, *port};
  }
  std::string literal(host);
  in_addr address{};
  if (inet_pton(AF_INET, literal.c_str(), &address) != 1) return std::nullopt;
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  bool loopback = (ntohl(address.s_addr) >> 24) == 127;
  return SocketAddress{std::string(buffer) + ":" + std::to_string(*port), loopback, *port};
}

Status normalize_controller(Json& config) {
  const Json* controller = nullptr;
  const Json* secret = nullptr;
  if (auto exp = config.find("experimental"); exp != config.end() && exp->is_object()) {
    if (auto api = exp->find("clash_api"); api != exp->end() && api->is_object()) {
      if (auto c = api->find("external_controller"); c != api->end()) controller = &*c;
      if (auto s = api->find("secret"); s != api->end()) secret = &*s;
    }
  }
  if (!controller || !controller->is_string()) return fail(keys::kTunControllerMissing);
  std::optional<SocketAddress> address = parse_socket_address(controller->get_ref<const std::string&>());
  if (!address) return fail(keys::kTunControllerAddressInvalid);
  bool strong =
      secret && secret->is_string() && secret->get_ref<const std::string&>().size() >= kMinControllerSecretBytes;
  if (!address->loopback || address->port < 1024 || !strong) return fail(keys::kTunControllerInsecure);
  Json kept_secret = *secret;
  config["experimental"] = Json{{"clash_api", {{"external_controller", address->text}, {"secret", kept_secret}}}};
  return {};
}

Status check_mixed_inbound(const Json& inbound) {
  auto port = inbound.find("listen_port");
  bool port_ok = port != inbound.end() && in_range(*port, 1024, 65535);
  bool listen_ok = has_string(inbound, "listen", "127.0.0.1") || has_string(inbound, "listen", "0.0.0.0");
  if (!port_ok || !listen_ok) return fail(keys::kTunMixedInboundInvalid);
  return {};
}

Status check_inbounds(const Json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return fail(keys::kTunInboundsMissing);
  std::size_t mixed = 0, tun = 0, other = 0;
  for (const Json& inbound : *inbounds) {
    if (inbound.is_object() && has_string(inbound, "type", "mixed")) {
      ++mixed;
    } else if (inbound.is_object() && has_string(inbound, "type", "tun")) {
      ++tun;
    } else {
      ++other;
    }
  }
  if (mixed != 1 || tun > 1 || other != 0) return fail(keys::kTunInboundsInvalid);
  // From here on every inbound is an object of type "mixed" or "tun".
  for (const Json& inbound : *inbounds) {
    bool is_tun = has_string(inbound, "type", "tun");
    for (const auto& [name, value] : inbound.items()) {
      bool known = is_tun ? one_of(kTunInboundMembers, name) : one_of(kMixedInboundMembers, name);
      if (!known) return fail(keys::kTunInboundExtraOptions);
    }
    RETURN_IF_ERROR(is_tun ? validate_tun_inbound(inbound) : check_mixed_inbound(inbound));
  }
  return {};
}

template <std::size_t N>
Status check_node_types(const Json& nodes, const std::array<std::string_view, N>& types) {
  for (const Json& node : nodes) {
    auto type = node.is_object() ? node.find("type") : node.end();
    if (type == node.end() || !type->is_string() || !one_of(types, type->get_ref<const std::string&>())) {
      return fail(keys::kTunProtocolUnsupported);
    }
  }
  return {};
}

Status check_outbounds(const Json& config) {
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return fail(keys::kTunOutboundsMissing);
  auto endpoints = config.find("endpoints");
  if (endpoints != config.end() && !endpoints->is_array()) return fail(keys::kTunProtocolUnsupported);
  const std::size_t endpoint_count = endpoints == config.end() ? 0 : endpoints->size();
  if (outbounds->size() + endpoint_count > kMaxTunOutbounds) return fail(keys::kTunTooManyNodes);
  RETURN_IF_ERROR(check_node_types(*outbounds, kTunOutboundTypes));
  if (endpoints != config.end()) RETURN_IF_ERROR(check_node_types(*endpoints, kTunEndpointTypes));
  return {};
}

// The service answers DNS-over-HTTPS only on its standard path; any other
// path could point the privileged core at something else on the server.
Status strip_doh_paths(Json& config) {
  auto dns = config.find("dns");
  if (dns == config.end() || !dns->is_object()) return {};
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return {};
  for (Json& server : *servers) {
    if (!server.is_object() || !has_string(server, "type", "https")) continue;
    auto path = server.find("path");
    if (path == server.end()) continue;
    if (path->is_string() && path->get_ref<const std::string&>() != "/dns-query")
      return fail(keys::kTunDnsPathInvalid);
    server.erase(path);
  }
  return {};
}

}  // namespace

Error config_policy_error(std::string_view option) {
  return option_error(keys::kTunDeviceOptionInvalid, option);
}

Status check_config_options(const Json& value, std::string_view holder, std::size_t depth) {
  if (depth > kMaxConfigDepth) return fail(keys::kTunConfigTooDeep);
  if (value.is_array()) {
    for (const Json& element : value) RETURN_IF_ERROR(check_config_options(element, holder, depth + 1));
    return {};
  }
  if (!value.is_object()) return {};
  bool node = is_node(holder);
  // The core reads an option's name in any letter case; a map's entries it
  // keeps as written (member_names.h). Two members it would read as one
  // option leave it to the core which of them runs.
  const bool entries = holds_map_entries(holder);
  std::set<std::string> seen;
  // Json objects keep their members sorted by name, which is the order the
  // first offender is reported in.
  for (const auto& [name, member] : value.items()) {
    const std::string key = entries ? name : fold_member_name(name);
    if (!entries && !seen.insert(key).second) {
      return fail_with(keys::kConfigAmbiguousMember, {{"option", Json(key)}}, "two members fold to \"" + key + "\"");
    }
    if (key == "rule_set" && !accepted_rule_set(member)) return forbidden(name);
    if (forbidden_name(key, value, holder)) return forbidden(name);
    if (node) RETURN_IF_ERROR(check_node_member(key, name, member, holder));
    // The time service would set the machine's clock.
    if (key == "write_to_system" && switched_on(member))
      return fail(option_error(keys::kConfigForbiddenSystemChange, name));
    RETURN_IF_ERROR(check_config_options(member, key, depth + 1));
  }
  return {};
}

Status reject_forbidden_options(const Json& config) { return check_config_options(config, "", 0); }

Status check_node_tags(const Json& config) {
  for (const char* holder : {"outbounds", "endpoints"}) {
    auto nodes = config.find(holder);
    if (nodes == config.end() || !nodes->is_array()) continue;
    for (const Json& node : *nodes) {
      if (!node.is_object()) continue;
      auto tag = node.find("tag");
      if (tag == node.end() || !tag->is_string()) continue;
      std::string_view text = tag->get_ref<const std::string&>();
      while (!text.empty()) {
        std::optional<Utf8Char> c = decode_utf8(text);
        // Invalid UTF-8 never gets this far: the strict reader refuses it.
        std::size_t step = c ? c->length : 1;
        if (c && is_control_character(c->value)) {
          return fail(keys::kErrorSubscriptionBadTags, std::string(holder) + ": control character in a tag");
        }
        text.remove_prefix(step);
      }
    }
  }
  return {};
}

Status check_route_exclude_address(const Json& inbound) {
  auto list = inbound.find("route_exclude_address");
  if (list == inbound.end()) return {};
  if (!list->is_array() || list->size() > kMaxRouteExcludeAddresses) return device_option("route_exclude_address");
  for (const Json& entry : *list) {
    if (!entry.is_string() || !is_valid_cidr(entry.get_ref<const std::string&>())) {
      return device_option("route_exclude_address");
    }
  }
  return {};
}

Status validate_tun_inbound(const Json& inbound) {
  auto auto_route = inbound.find("auto_route");
  bool routes = auto_route != inbound.end() && auto_route->is_boolean() && auto_route->get<bool>();
  if (!routes || !has_string(inbound, "dns_mode", "hijack")) return fail(keys::kTunRouteDnsInvalid);

  auto address = inbound.find("address");
  bool address_ok = address != inbound.end() && address->is_array() && address->size() == kTunAddresses.size();
  for (std::size_t i = 0; address_ok && i < kTunAddresses.size(); ++i) {
    const Json& entry = (*address)[i];
    address_ok = entry.is_string() && entry.get_ref<const std::string&>() == kTunAddresses[i];
  }
  if (!address_ok) return device_option("address");

  RETURN_IF_ERROR(check_route_exclude_address(inbound));

  if (auto mtu = inbound.find("mtu"); mtu != inbound.end() && !in_range(*mtu, 1280, 65535)) return device_option("mtu");
  if (auto stack = inbound.find("stack"); stack != inbound.end()) {
    bool known = has_string(inbound, "stack", "system") || has_string(inbound, "stack", "gvisor") ||
                 has_string(inbound, "stack", "mixed");
    if (!known) return device_option("stack");
  }
  if (auto strict = inbound.find("strict_route"); strict != inbound.end() && !strict->is_boolean()) {
    return device_option("strict_route");
  }
  if (auto redirect = inbound.find("auto_redirect");
      redirect != inbound.end() && !(redirect->is_boolean() && !redirect->get<bool>())) {
    return device_option("auto_redirect");
  }
  return {};
}

Result<Json> sanitize_tun_config(Json config) {
  if (!config.is_object()) return fail(keys::kTunConfigInvalid);
  // From here on every name is the one the core reads (member_names.h).
  RETURN_IF_ERROR(fold_member_names(config));
  for (const auto& [name, value] : config.items()) {
    if (!one_of(kTopLevel, name)) return fail(keys::kTunConfigUnsupportedTopLevel);
  }
  config["log"] = Json{{"level", "info"}, {"timestamp", false}};
  RETURN_IF_ERROR(normalize_controller(config));
  RETURN_IF_ERROR(check_inbounds(config));
  RETURN_IF_ERROR(check_outbounds(config));
  RETURN_IF_ERROR(strip_doh_paths(config));
  RETURN_IF_ERROR(reject_forbidden_options(config));
  return config;
}

bool is_valid_cidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
  }
  unsigned length = 0;
  std::from_chars(prefix.data(), prefix.data() + prefix.size(), length);
  if (length > 255) return false;
  std::string address(text.substr(0, slash));
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return length <= 32;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return length <= 128;
  return false;
}

std::vector<Json> copy_without_domain_resolver(const std::vector<Json>& elements) {
  std::vector<Json> copies;
  copies.reserve(elements.size());
  for (const Json& element : elements) {
    Json copy = element;
    if (copy.is_object()) copy.erase("domain_resolver");
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace qm
