// The member tables of the real core's outbounds and endpoints, as its
// configuration documentation lists them, plus the types of the client's
// own core ("socks-tls" and the three Clash-style groups).

#include "config_policy/outbound_schema.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "config_policy/member_checks.h"

namespace qm::core {

namespace {

using namespace members;

// ---- Closed lists -------------------------------------------------------

constexpr std::string_view kNetworks[] = {"", "tcp", "udp"};
constexpr std::string_view kDomainStrategies[] = {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
constexpr std::string_view kNetworkStrategies[] = {"", "default", "hybrid", "fallback"};
constexpr std::string_view kTlsVersions[] = {"", "1.0", "1.1", "1.2", "1.3"};
constexpr std::string_view kFingerprints[] = {"",
                                              "chrome",
                                              "firefox",
                                              "edge",
                                              "safari",
                                              "360",
                                              "qq",
                                              "ios",
                                              "android",
                                              "random",
                                              "randomized",
                                              "chrome_psk",
                                              "chrome_psk_shuffle",
                                              "chrome_padding_psk_shuffle",
                                              "chrome_pq",
                                              "chrome_pq_psk"};
constexpr std::string_view kTransports[] = {"http", "ws", "quic", "grpc", "httpupgrade"};
constexpr std::string_view kMultiplexProtocols[] = {"", "smux", "yamux", "h2mux"};
constexpr std::string_view kSocksVersions[] = {"", "4", "4a", "5"};
constexpr std::string_view kShadowsocksMethods[] = {"2022-blake3-aes-128-gcm",
                                                    "2022-blake3-aes-256-gcm",
                                                    "2022-blake3-chacha20-poly1305",
                                                    "none",
                                                    "aes-128-gcm",
                                                    "aes-192-gcm",
                                                    "aes-256-gcm",
                                                    "chacha20-ietf-poly1305",
                                                    "xchacha20-ietf-poly1305",
                                                    "aes-128-ctr",
                                                    "aes-192-ctr",
                                                    "aes-256-ctr",
                                                    "aes-128-cfb",
                                                    "aes-192-cfb",
                                                    "aes-256-cfb",
                                                    "rc4-md5",
                                                    "chacha20-ietf",
                                                    "xchacha20"};
constexpr std::string_view kShadowsocksPlugins[] = {"", "obfs-local", "v2ray-plugin"};
constexpr std::string_view kVmessSecurities[] = {"",     "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305",
                                                 "aes-128-ctr"};
constexpr std::string_view kPacketEncodings[] = {"", "packetaddr", "xudp"};
constexpr std::string_view kVlessFlows[] = {"", "xtls-rprx-vision"};
constexpr std::string_view kCongestionControls[] = {"", "cubic", "new_reno", "bbr"};
constexpr std::string_view kUdpRelayModes[] = {"", "native", "quic"};
constexpr std::string_view kHysteria2Obfs[] = {"", "salamander"};
constexpr std::string_view kBalanceStrategies[] = {"round-robin", "consistent-hashing", "sticky-sessions"};

// ---- Members with a shape of their own -----------------------------------

Status check_routing_mark(const Json& value, const std::string& where) {
  if (value.is_number_unsigned() || value.is_string()) return {};
  return fail(keys::kConfigInvalid, where + ": expected a number or a text");
}

constexpr Field kUdpOverTcp[] = {flag("enabled"), count("version")};

Status check_udp_over_tcp(const Json& value, const std::string& where) {
  if (value.is_boolean()) return {};
  return check_members(value, where, {kUdpOverTcp});
}

constexpr Field kResolver[] = {text("server"), choice("strategy", kDomainStrategies), flag("disable_cache"),
                               count("rewrite_ttl"), text("client_subnet")};

Status check_domain_resolver(const Json& value, const std::string& where) {
  if (value.is_string()) return {};
  RETURN_IF_ERROR(check_members(value, where, {kResolver}));
  return require(value, where, "server");
}

// The REALITY public key as the core decodes it: unpadded base64url of 32
// bytes (43 characters). A template's "PUBLIC_KEY" stops the core's start.
Status check_reality_key(const Json& value, const std::string& where) {
  if (!value.is_string()) return fail(keys::kConfigInvalid, where + ": expected a string");
  const auto& key = value.get_ref<const std::string&>();
  bool base64url = key.size() == 43 && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
  if (!base64url) return fail(keys::kConfigInvalid, where + ": not a REALITY public key (32 bytes in base64url)");
  return {};
}

// The short id: hexadecimal of at most 8 bytes, whole bytes only.
Status check_short_id(const Json& value, const std::string& where) {
  if (!value.is_string()) return fail(keys::kConfigInvalid, where + ": expected a string");
  const auto& id = value.get_ref<const std::string&>();
  bool hex = id.size() <= 16 && id.size() % 2 == 0 &&
             std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!hex) return fail(keys::kConfigInvalid, where + ": not a REALITY short id (up to 16 hexadecimal digits)");
  return {};
}

constexpr Field kUtls[] = {flag("enabled"), choice("fingerprint", kFingerprints)};
constexpr Field kReality[] = {flag("enabled"), custom("public_key", check_reality_key),
                              custom("short_id", check_short_id)};
constexpr Field kEch[] = {flag("enabled"), flag("pq_signature_schemes_enabled"), flag("dynamic_record_sizing_disabled"),
                          texts("config"), text("config_path")};

Status check_utls(const Json& value, const std::string& where) { return check_members(value, where, {kUtls}); }
Status check_reality(const Json& value, const std::string& where) { return check_members(value, where, {kReality}); }
Status check_ech(const Json& value, const std::string& where) { return check_members(value, where, {kEch}); }

bool enabled(const Json* object) {
  if (object == nullptr || !object->is_object()) return false;
  const Json* on = set_member(*object, "enabled");
  return on != nullptr && on->get<bool>();
}

constexpr Field kTls[] = {flag("enabled"),
                          flag("disable_sni"),
                          text("server_name"),
                          flag("insecure"),
                          texts("alpn"),
                          choice("min_version", kTlsVersions),
                          choice("max_version", kTlsVersions),
                          texts("cipher_suites"),
                          texts("certificate"),
                          text("certificate_path"),
                          texts("certificate_public_key_sha256"),
                          flag("fragment"),
                          duration("fragment_fallback_delay"),
                          flag("record_fragment"),
                          custom("ech", check_ech),
                          custom("utls", check_utls),
                          custom("reality", check_reality)};

Status check_tls(const Json& value, const std::string& where) {
  RETURN_IF_ERROR(check_members(value, where, {kTls}));
  const Json* reality = set_member(value, "reality");
  if (enabled(reality)) {
    if (!enabled(set_member(value, "utls"))) return fail(keys::kConfigInvalid, where + ".utls: REALITY needs uTLS enabled");
    RETURN_IF_ERROR(require(*reality, where + ".reality", "public_key"));
  }
  return {};
}

constexpr Field kHttpTransport[] = {text("type"),          texts("host"),           text("path"), text("method"),
                                    headers("headers"),    duration("idle_timeout"), duration("ping_timeout")};
constexpr Field kWsTransport[] = {text("type"), text("path"), headers("headers"), count("max_early_data"),
                                  text("early_data_header_name")};
constexpr Field kQuicTransport[] = {text("type")};
constexpr Field kGrpcTransport[] = {text("type"), text("service_name"), duration("idle_timeout"),
                                    duration("ping_timeout"), flag("permit_without_stream")};
constexpr Field kHttpUpgradeTransport[] = {text("type"), text("host"), text("path"), headers("headers")};

Status check_transport(const Json& value, const std::string& where) {
  if (!value.is_object()) return fail(keys::kConfigInvalid, where + ": expected an object");
  RETURN_IF_ERROR(require(value, where, "type"));
  RETURN_IF_ERROR(check_field(choice("type", kTransports), value["type"], where + ".type"));
  const std::string& name = value["type"].get_ref<const std::string&>();
  if (name == "http") return check_members(value, where, {kHttpTransport});
  if (name == "ws") return check_members(value, where, {kWsTransport});
  if (name == "quic") return check_members(value, where, {kQuicTransport});
  if (name == "grpc") return check_members(value, where, {kGrpcTransport});
  return check_members(value, where, {kHttpUpgradeTransport});
}

constexpr Field kBrutal[] = {flag("enabled"), count("up_mbps"), count("down_mbps")};

Status check_brutal(const Json& value, const std::string& where) { return check_members(value, where, {kBrutal}); }

constexpr Field kMultiplex[] = {flag("enabled"),     choice("protocol", kMultiplexProtocols),
                                count("max_connections"), count("min_streams"),
                                count("max_streams"), flag("padding"),
                                custom("brutal", check_brutal)};

Status check_multiplex(const Json& value, const std::string& where) {
  return check_members(value, where, {kMultiplex});
}

constexpr Field kSalamander[] = {choice("type", kHysteria2Obfs), text("password")};

Status check_hysteria2_obfs(const Json& value, const std::string& where) {
  return check_members(value, where, {kSalamander});
}

// The text forms of a UUID the core parses: canonical, 32 bare hex digits,
// in braces, or after "urn:uuid:".
bool is_uuid_text(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

// TUIC's user is a UUID the core parses; anything else stops its start.
Status check_uuid(const Json& value, const std::string& where) {
  if (!value.is_string()) return fail(keys::kConfigInvalid, where + ": expected a string");
  if (!is_uuid_text(value.get<std::string>())) return fail(keys::kConfigInvalid, where + ": not a UUID");
  return {};
}

// Reserved bytes of a WireGuard peer: three numbers 0-255, or their base64.
Status check_reserved(const Json& value, const std::string& where) {
  if (value.is_string()) return {};
  bool bytes = value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& b) {
                 return b.is_number_unsigned() && b.get<std::uint64_t>() <= 255;
               });
  if (!bytes) return fail(keys::kConfigInvalid, where + ": expected bytes (numbers 0-255) or their base64");
  return {};
}

constexpr Field kLegacyPeer[] = {text("server"),         port("server_port"),  text("public_key"),
                                 text("pre_shared_key"), texts("allowed_ips"), custom("reserved", check_reserved)};
constexpr Field kEndpointPeer[] = {text("address"),         port("port"),
                                   text("public_key"),      text("pre_shared_key"),
                                   texts("allowed_ips"),    count("persistent_keepalive_interval"),
                                   custom("reserved", check_reserved)};

Status check_peers(const Json& value, const std::string& where, Fields fields) {
  if (!value.is_array()) return fail(keys::kConfigInvalid, where + ": expected an array of peers");
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    RETURN_IF_ERROR(check_members(value[i], at, {fields}));
    RETURN_IF_ERROR(require(value[i], at, "public_key"));
  }
  return {};
}

Status check_legacy_peers(const Json& value, const std::string& where) { return check_peers(value, where, kLegacyPeer); }
Status check_endpoint_peers(const Json& value, const std::string& where) {
  return check_peers(value, where, kEndpointPeer);
}

Status check_torrc(const Json& value, const std::string& where) {
  if (!value.is_object()) return fail(keys::kConfigInvalid, where + ": expected an object of texts");
  for (const auto& [name, option] : value.items()) {
    if (!option.is_string()) return fail(keys::kConfigInvalid, where + "." + name + ": expected a string");
  }
  return {};
}

// ---- Member groups -------------------------------------------------------

constexpr Field kBase[] = {text("type"), text("tag")};
constexpr Field kKnobs[] = {count("fake_delay_ms"), flag("fake_refuse"), count("fake_rate_bps")};
constexpr Field kDial[] = {text("detour"),
                           text("bind_interface"),
                           text("inet4_bind_address"),
                           text("inet6_bind_address"),
                           custom("routing_mark", check_routing_mark),
                           flag("reuse_addr"),
                           text("netns"),
                           duration("connect_timeout"),
                           flag("tcp_fast_open"),
                           flag("tcp_multi_path"),
                           flag("udp_fragment"),
                           custom("domain_resolver", check_domain_resolver),
                           choice("network_strategy", kNetworkStrategies),
                           texts("network_type"),
                           texts("fallback_network_type"),
                           duration("fallback_delay"),
                           choice("domain_strategy", kDomainStrategies)};
constexpr Field kServer[] = {text("server"), port("server_port")};

constexpr Field kDirect[] = {text("override_address"), port("override_port")};
constexpr Field kSocks[] = {choice("version", kSocksVersions), text("username"), text("password"),
                            choice("network", kNetworks), custom("udp_over_tcp", check_udp_over_tcp)};
constexpr Field kTlsMember[] = {custom("tls", check_tls)};
constexpr Field kHttp[] = {text("username"), text("password"), text("path"), headers("headers"),
                           custom("tls", check_tls)};
constexpr Field kShadowsocks[] = {choice("method", kShadowsocksMethods),   text("password"),
                                  choice("plugin", kShadowsocksPlugins),   text("plugin_opts"),
                                  choice("network", kNetworks),            custom("udp_over_tcp", check_udp_over_tcp),
                                  custom("multiplex", check_multiplex)};
// VMess and VLESS take any text as the user: one that is no UUID text is
// mapped to the name-based UUID (version 5) of that text, as the
// share-link tools that write such ids ("XpnTeam-19") do.
constexpr Field kVmess[] = {text("uuid"),
                            choice("security", kVmessSecurities),
                            count("alter_id"),
                            flag("global_padding"),
                            flag("authenticated_length"),
                            choice("network", kNetworks),
                            custom("tls", check_tls),
                            choice("packet_encoding", kPacketEncodings),
                            custom("transport", check_transport),
                            custom("multiplex", check_multiplex)};
constexpr Field kTrojan[] = {text("password"), choice("network", kNetworks), custom("tls", check_tls),
                             custom("multiplex", check_multiplex), custom("transport", check_transport)};
constexpr Field kLegacyWireguard[] = {flag("system_interface"),
                                      flag("gso"),
                                      text("interface_name"),
                                      texts("local_address"),
                                      text("private_key"),
                                      custom("peers", check_legacy_peers),
                                      text("peer_public_key"),
                                      text("pre_shared_key"),
                                      custom("reserved", check_reserved),
                                      count("workers"),
                                      count("mtu"),
                                      choice("network", kNetworks)};
constexpr Field kHysteria[] = {texts("server_ports"),     duration("hop_interval"), text("up"),
                               count("up_mbps"),          text("down"),             count("down_mbps"),
                               text("obfs"),              text("auth"),             text("auth_str"),
                               count("recv_window_conn"), count("recv_window"),     flag("disable_mtu_discovery"),
                               choice("network", kNetworks), custom("tls", check_tls)};
constexpr Field kVless[] = {text("uuid"),
                            choice("flow", kVlessFlows),
                            choice("network", kNetworks),
                            custom("tls", check_tls),
                            choice("packet_encoding", kPacketEncodings),
                            custom("multiplex", check_multiplex),
                            custom("transport", check_transport)};
constexpr Field kShadowTls[] = {count("version"), text("password"), custom("tls", check_tls)};
constexpr Field kTuic[] = {custom("uuid", check_uuid),
                           text("password"),
                           choice("congestion_control", kCongestionControls),
                           choice("udp_relay_mode", kUdpRelayModes),
                           flag("udp_over_stream"),
                           flag("zero_rtt_handshake"),
                           duration("heartbeat"),
                           choice("network", kNetworks),
                           custom("tls", check_tls)};
constexpr Field kHysteria2[] = {texts("server_ports"),
                                duration("hop_interval"),
                                count("up_mbps"),
                                count("down_mbps"),
                                custom("obfs", check_hysteria2_obfs),
                                text("password"),
                                choice("network", kNetworks),
                                custom("tls", check_tls),
                                flag("brutal_debug")};
constexpr Field kAnyTls[] = {text("password"), duration("idle_session_check_interval"),
                             duration("idle_session_timeout"), count("min_idle_session"), custom("tls", check_tls)};
constexpr Field kTor[] = {text("executable_path"), texts("extra_args"), text("data_directory"),
                          custom("torrc", check_torrc)};
constexpr Field kSsh[] = {text("user"),
                          text("password"),
                          texts("private_key"),
                          text("private_key_path"),
                          text("private_key_passphrase"),
                          texts("host_key"),
                          texts("host_key_algorithms"),
                          text("client_version")};

constexpr Field kSelector[] = {texts("outbounds"), text("default"), flag("interrupt_exist_connections")};
constexpr Field kUrlTest[] = {texts("outbounds"),     text("url"),
                              duration("interval"),   port("tolerance"),
                              duration("idle_timeout"), flag("interrupt_exist_connections")};
// The Clash-style groups the client writes for url-test, fallback and
// load-balance proxy groups.
constexpr Field kClashGroup[] = {texts("outbounds"), text("url"),          duration("interval"), flag("lazy"),
                                 flag("disable_udp"), text("expected_status"), duration("timeout")};
constexpr Field kClashUrlTest[] = {port("tolerance")};
constexpr Field kClashBalance[] = {choice("strategy", kBalanceStrategies), text("hash_key")};

constexpr Field kWireguardEndpoint[] = {flag("system"),
                                        text("name"),
                                        count("mtu"),
                                        texts("address"),
                                        text("private_key"),
                                        port("listen_port"),
                                        custom("peers", check_endpoint_peers),
                                        duration("udp_timeout"),
                                        count("workers")};
constexpr Field kTailscaleEndpoint[] = {text("state_directory"),
                                        text("auth_key"),
                                        text("control_url"),
                                        flag("ephemeral"),
                                        text("hostname"),
                                        flag("accept_routes"),
                                        text("exit_node"),
                                        flag("exit_node_allow_lan_access"),
                                        texts("advertise_routes"),
                                        flag("advertise_exit_node"),
                                        duration("udp_timeout")};

// ---- Types ---------------------------------------------------------------

struct TypeSpec {
  std::string_view type;
  std::vector<Fields> groups = {};  // besides kBase and kKnobs
  std::vector<std::string_view> required = {};
  bool tls_required = false;
};

const std::vector<TypeSpec>& outbound_types() {
  static const std::vector<TypeSpec> types = {
      {"direct", {kDial, kDirect}},
      {"block", {}},
      {"dns", {}},
      {"socks", {kDial, kServer, kSocks}, {"server"}},
      {"socks-tls", {kDial, kServer, kSocks, kTlsMember}, {"server"}},
      {"http", {kDial, kServer, kHttp}, {"server", "server_port"}},
      {"shadowsocks", {kDial, kServer, kShadowsocks}, {"server", "method"}},
      {"vmess", {kDial, kServer, kVmess}, {"server"}},
      {"trojan", {kDial, kServer, kTrojan}, {"server"}},
      {"wireguard", {kDial, kServer, kLegacyWireguard}, {"local_address", "private_key"}},
      {"hysteria", {kDial, kServer, kHysteria}, {"server"}, true},
      {"vless", {kDial, kServer, kVless}, {"server"}},
      {"shadowtls", {kDial, kServer, kShadowTls}, {"server"}, true},
      {"tuic", {kDial, kServer, kTuic}, {"server", "uuid"}, true},
      {"hysteria2", {kDial, kServer, kHysteria2}, {"server"}, true},
      {"anytls", {kDial, kServer, kAnyTls}, {"server"}, true},
      {"tor", {kDial, kTor}},
      {"ssh", {kDial, kServer, kSsh}, {"server"}},
      {"selector", {kSelector}},
      {"urltest", {kUrlTest}},
      {"clash-url-test", {kClashGroup, kClashUrlTest}},
      {"clash-fallback", {kClashGroup}},
      {"clash-load-balance", {kClashGroup, kClashBalance}},
  };
  return types;
}

const std::vector<TypeSpec>& endpoint_types() {
  static const std::vector<TypeSpec> types = {
      {"wireguard", {kDial, kWireguardEndpoint}, {"address", "private_key", "peers"}},
      {"tailscale", {kDial, kTailscaleEndpoint}},
  };
  return types;
}

const TypeSpec* find_type(std::string_view type, bool endpoint) {
  for (const TypeSpec& spec : endpoint ? endpoint_types() : outbound_types()) {
    if (spec.type == type) return &spec;
  }
  return nullptr;
}

// A host name (labels of letters, digits, '-' and '_', or UTF-8 for a
// name not yet in its ASCII form, each 1-63 bytes; 253 at most, a final dot
// allowed) or an IPv4 or IPv6 address.
bool is_dial_host(std::string_view host) {
  std::array<unsigned char, 16> address{};
  std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1 || inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    return true;
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (std::isalnum(byte) == 0 && c != '-' && c != '_' && byte < 0x80) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

// Where a node is dialled, for the import's look at a subscription only:
// the core takes any text as a server and fails when it dials it, yet a
// server such as "IP/YOURDOMAINSERVER" is a template's placeholder, not a
// node.
Status check_dial_address(const Json& object, const std::string& where, bool endpoint) {
  auto checked = [&](const Json& holder, const std::string& at, std::string_view name) -> Status {
    const Json* host = set_member(holder, name);
    if (host == nullptr || !host->is_string() || is_dial_host(host->get_ref<const std::string&>())) return {};
    return fail(keys::kConfigInvalid, at + "." + std::string(name) + ": not a host name or address");
  };
  if (!endpoint) return checked(object, where, "server");
  const Json* peers = set_member(object, "peers");
  if (peers == nullptr || !peers->is_array()) return {};
  for (std::size_t i = 0; i < peers->size(); ++i) {
    if ((*peers)[i].is_object()) RETURN_IF_ERROR(checked((*peers)[i], where + ".peers[" + std::to_string(i) + "]", "address"));
  }
  return {};
}

}  // namespace

Status check_outbound_members(const Json& object, const std::string& where, bool endpoint) {
  std::string type = object.value("type", std::string());
  const TypeSpec* spec = find_type(type, endpoint);
  if (spec == nullptr) {
    return fail(keys::kConfigInvalid,
                where + ".type: unknown " + (endpoint ? "endpoint" : "outbound") + " type \"" + type + "\"");
  }
  std::vector<Fields> groups = {kBase, kKnobs};
  groups.insert(groups.end(), spec->groups.begin(), spec->groups.end());
  RETURN_IF_ERROR(check_members(object, where, groups));
  for (std::string_view name : spec->required) {
    // An outbound dialled through another one may leave out where it goes
    // when that one knows: the core's own ShadowTLS example writes its
    // shadowsocks outbound with a detour and no server.
    if (name == "server" && set_member(object, "detour") != nullptr) continue;
    RETURN_IF_ERROR(require(object, where, name));
  }
  if (spec->tls_required && !enabled(set_member(object, "tls"))) {
    return fail(keys::kConfigInvalid, where + ".tls: " + type + " needs TLS enabled");
  }
  return {};
}

std::vector<OutboundFault> outbound_faults(const Json& config) {
  std::vector<OutboundFault> faults;
  if (!config.is_object()) return faults;
  for (bool endpoint : {false, true}) {
    const char* list = endpoint ? "endpoints" : "outbounds";
    const Json* elements = set_member(config, list);
    if (elements == nullptr || !elements->is_array()) continue;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      const Json& object = (*elements)[i];
      const Json* type = object.is_object() ? set_member(object, "type") : nullptr;
      if (type == nullptr || !type->is_string()) continue;
      std::string where = std::string(list) + "[" + std::to_string(i) + "]";
      Status checked = check_outbound_members(object, where, endpoint);
      if (checked) checked = check_dial_address(object, where, endpoint);
      if (checked) continue;
      // The reason names the member from the object down ("flow: unknown
      // value ..."): the object's place changes as nodes are left out.
      std::string reason = checked.error().detail;
      if (reason.starts_with(where + ".")) reason.erase(0, where.size() + 1);
      const Json* tag = set_member(object, "tag");
      faults.push_back({endpoint, i, tag != nullptr && tag->is_string() ? tag->get<std::string>() : std::string(),
                        type->get<std::string>(), std::move(reason)});
    }
  }
  return faults;
}

}  // namespace qm::core
