#include "clash_proxies.h"

#include <string>

#include <gtest/gtest.h>

#include "subscription.h"

namespace qm::converter {
namespace {

struct ClashCase {
  const char* name;
  Json proxy;
  Json expected;  // null: the proxy is skipped
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class ClashProxyTest : public testing::TestWithParam<ClashCase> {};

TEST_P(ClashProxyTest, BuildsTheOutbound) {
  const ClashCase& c = GetParam();
  std::optional<Json> got = parse_clash_proxy(c.proxy);
  if (c.expected.is_null()) {
    EXPECT_FALSE(got.has_value()) << got->dump();
  } else {
    ASSERT_TRUE(got.has_value()) << c.proxy.dump();
    EXPECT_EQ(*got, c.expected) << got->dump();
  }
}

constexpr const char* kProxyUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kWgPrivate = base64_encode(std::string(32, '\x33'));
const std::string kWgPublic = base64_encode(std::string(32, '\x44'));
const std::string kEch = base64_encode(std::string("\x00\x04", 2) + "echo");
const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClashProxyTest,
    testing::Values(
        ClashCase{"ss_obfs",
                  {{"name", "香港 01"}, {"type", "ss"}, {"server", "hk.example"}, {"port", 8388},
                   {"cipher", "aes-128-gcm"}, {"password", "pw"}, {"plugin", "obfs"},
                   {"plugin-opts", {{"mode", "tls"}, {"host", "bing.com"}}}},
                  {{"type", "shadowsocks"}, {"tag", "香港 01"}, {"server", "hk.example"}, {"server_port", 8388},
                   {"method", "aes-128-gcm"}, {"password", "pw"}, {"plugin", "obfs-local"},
                   {"plugin_opts", "obfs=tls;obfs-host=bing.com"}}},
        ClashCase{"vmess_ws_tls",
                  {{"name", "vm"}, {"type", "vmess"}, {"server", "1.2.3.4"}, {"port", "443"}, {"uuid", kProxyUuid},
                   {"alterId", 0}, {"cipher", "auto"}, {"tls", true}, {"servername", "cdn.example"},
                   {"skip-cert-verify", true}, {"network", "ws"},
                   {"ws-opts", {{"path", "/v"}, {"headers", {{"Host", "cdn.example"}}}}}},
                  {{"type", "vmess"}, {"tag", "vm"}, {"server", "1.2.3.4"}, {"server_port", 443}, {"uuid", kProxyUuid},
                   {"security", "auto"}, {"alter_id", 0},
                   {"tls", {{"enabled", true}, {"server_name", "cdn.example"}, {"insecure", true}}},
                   {"transport", {{"type", "ws"}, {"path", "/v"}, {"headers", {{"Host", "cdn.example"}}}}}}},
        ClashCase{"vless_reality_grpc",
                  {{"name", "vl"}, {"type", "vless"}, {"server", "r.example"}, {"port", 443}, {"uuid", kProxyUuid},
                   {"flow", "xtls-rprx-vision"}, {"tls", true}, {"servername", "www.example.com"},
                   {"client-fingerprint", "safari"}, {"reality-opts", {{"public-key", "PK"}, {"short-id", "01"}}},
                   {"network", "grpc"}, {"grpc-opts", {{"grpc-service-name", "svc"}}}},
                  {{"type", "vless"}, {"tag", "vl"}, {"server", "r.example"}, {"server_port", 443}, {"uuid", kProxyUuid},
                   {"flow", "xtls-rprx-vision"},
                   {"tls", {{"enabled", true}, {"server_name", "www.example.com"},
                            {"utls", {{"enabled", true}, {"fingerprint", "safari"}}},
                            {"reality", {{"enabled", true}, {"public_key", "PK"}, {"short_id", "01"}}}}},
                   {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}}},
        ClashCase{"trojan_alpn",
                  {{"name", "tj"}, {"type", "trojan"}, {"server", "t.example"}, {"port", 443}, {"password", "pw"},
                   {"sni", "s.example"}, {"alpn", {"h2", "http/1.1"}}},
                  {{"type", "trojan"}, {"tag", "tj"}, {"server", "t.example"}, {"server_port", 443}, {"password", "pw"},
                   {"tls", {{"enabled", true}, {"server_name", "s.example"}, {"alpn", {"h2", "http/1.1"}}}}}},
        ClashCase{"hysteria2_obfs",
                  {{"name", "hy"}, {"type", "hysteria2"}, {"server", "h.example"}, {"port", 8443}, {"password", "pw"},
                   {"obfs", "salamander"}, {"obfs-password", "ob"}},
                  {{"type", "hysteria2"}, {"tag", "hy"}, {"server", "h.example"}, {"server_port", 8443},
                   {"password", "pw"}, {"tls", {{"enabled", true}}},
                   {"obfs", {{"type", "salamander"}, {"password", "ob"}}}}},
        ClashCase{"socks5_auth",
                  {{"name", "so"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080}, {"username", "u"},
                   {"password", "p"}},
                  {{"type", "socks"}, {"tag", "so"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"version", "5"},
                   {"username", "u"}, {"password", "p"}}},
        ClashCase{"hysteria2_hopping_rates_ech",
                  {{"name", "hy2"}, {"type", "hysteria2"}, {"server", "h.example"}, {"port", 443}, {"password", "pw"},
                   {"ports", "443,20000-30000"}, {"hop-interval", 30}, {"up", "30 Mbps"}, {"down", 200},
                   {"sni", "h.example"}, {"alpn", {"h3"}}, {"ech-opts", {{"enable", true}, {"config", kEch}}}},
                  {{"type", "hysteria2"}, {"tag", "hy2"}, {"server", "h.example"}, {"server_port", 443},
                   {"server_ports", {"443:443", "20000:30000"}}, {"hop_interval", "30s"}, {"up_mbps", 30},
                   {"down_mbps", 200}, {"password", "pw"},
                   {"tls", {{"enabled", true}, {"server_name", "h.example"}, {"alpn", {"h3"}},
                            {"ech", {{"enabled", true},
                                     {"config", {"-----BEGIN ECH CONFIGS-----", kEch, "-----END ECH CONFIGS-----"}}}}}}}},
        ClashCase{"hysteria_v1",
                  {{"name", "hy1"}, {"type", "hysteria"}, {"server", "h.example"}, {"port", 36712},
                   {"auth-str", "pw"}, {"obfs", "ob"}, {"protocol", "udp"}, {"up", "30 Mbps"}, {"down", "1 Gbps"},
                   {"skip-cert-verify", true}, {"recv-window-conn", 12582912}, {"ca-str", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}},
                  {{"type", "hysteria"}, {"tag", "hy1"}, {"server", "h.example"}, {"server_port", 36712},
                   {"up_mbps", 30}, {"down_mbps", 1000}, {"auth_str", "pw"}, {"obfs", "ob"},
                   {"recv_window_conn", 12582912},
                   {"tls", {{"enabled", true}, {"insecure", true},
                            {"certificate", {"-----BEGIN CERTIFICATE-----", "MIIB", "-----END CERTIFICATE-----"}}}}}},
        ClashCase{"tuic_v5",
                  {{"name", "tu"}, {"type", "tuic"}, {"server", "t.example"}, {"port", 10443}, {"uuid", kProxyUuid},
                   {"password", "pw"}, {"alpn", {"h3"}}, {"disable-sni", true}, {"reduce-rtt", true},
                   {"udp-relay-mode", "native"}, {"congestion-controller", "bbr"}, {"heartbeat-interval", 10000},
                   {"sni", "s.example"}},
                  {{"type", "tuic"}, {"tag", "tu"}, {"server", "t.example"}, {"server_port", 10443},
                   {"uuid", kProxyUuid}, {"password", "pw"}, {"congestion_control", "bbr"},
                   {"udp_relay_mode", "native"}, {"zero_rtt_handshake", true}, {"heartbeat", "10000ms"},
                   {"tls", {{"enabled", true}, {"server_name", "s.example"}, {"alpn", {"h3"}}, {"disable_sni", true}}}}},
        ClashCase{"anytls_idle",
                  {{"name", "any"}, {"type", "anytls"}, {"server", "a.example"}, {"port", 443}, {"password", "pw"},
                   {"client-fingerprint", "chrome"}, {"idle-session-check-interval", 30},
                   {"idle-session-timeout", 30}, {"min-idle-session", 0}, {"skip-cert-verify", true}},
                  {{"type", "anytls"}, {"tag", "any"}, {"server", "a.example"}, {"server_port", 443}, {"password", "pw"},
                   {"idle_session_check_interval", "30s"}, {"idle_session_timeout", "30s"}, {"min_idle_session", 0},
                   {"tls", {{"enabled", true}, {"insecure", true},
                            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}}},
        ClashCase{"ssh_key",
                  {{"name", "ssh"}, {"type", "ssh"}, {"server", "s.example"}, {"username", "root"},
                   {"private-key", kKey}, {"host-key", {"ssh-ed25519 AAAA"}}, {"host-key-algorithms", {"ssh-ed25519"}}},
                  {{"type", "ssh"}, {"tag", "ssh"}, {"server", "s.example"}, {"server_port", 22}, {"user", "root"},
                   {"private_key", kKey}, {"host_key", {"ssh-ed25519 AAAA"}}, {"host_key_algorithms", {"ssh-ed25519"}}}},
        ClashCase{"wireguard_endpoint",
                  {{"name", "wg"}, {"type", "wireguard"}, {"server", "162.159.192.1"}, {"port", 2480},
                   {"ip", "172.16.0.2"}, {"ipv6", "fd01::2"}, {"private-key", kWgPrivate}, {"public-key", kWgPublic},
                   {"allowed-ips", {"0.0.0.0/0"}}, {"reserved", {209, 98, 59}}, {"udp", true}, {"mtu", 1408}},
                  {{"type", "wireguard"}, {"tag", "wg"}, {"address", {"172.16.0.2/32", "fd01::2/128"}},
                   {"private_key", kWgPrivate}, {"mtu", 1408},
                   {"peers", {{{"address", "162.159.192.1"}, {"port", 2480}, {"public_key", kWgPublic},
                               {"allowed_ips", {"0.0.0.0/0"}}, {"reserved", {209, 98, 59}}}}}}},
        ClashCase{"vmess_http_upgrade",
                  {{"name", "up"}, {"type", "vmess"}, {"server", "u.example"}, {"port", 80}, {"uuid", kProxyUuid},
                   {"network", "ws"},
                   {"ws-opts", {{"path", "/up"}, {"v2ray-http-upgrade", true}, {"headers", {{"Host", "cdn.example"}}}}}},
                  {{"type", "vmess"}, {"tag", "up"}, {"server", "u.example"}, {"server_port", 80}, {"uuid", kProxyUuid},
                   {"security", "auto"}, {"alter_id", 0},
                   {"transport", {{"type", "httpupgrade"}, {"path", "/up"}, {"host", "cdn.example"}}}}},
        ClashCase{"hysteria2_certificate_pin",
                  {{"name", "p"}, {"type", "hysteria2"}, {"server", "h.example"}, {"port", 443}, {"password", "pw"},
                   {"skip-cert-verify", true}, {"fingerprint", std::string(64, 'a')}},
                  nullptr},
        ClashCase{"trojan_pin_without_skip",
                  {{"name", "p"}, {"type", "trojan"}, {"server", "h.example"}, {"port", 443}, {"password", "pw"},
                   {"fingerprint", std::string(64, 'a')}},
                  nullptr},
        ClashCase{"ech_query_name",
                  {{"name", "e"}, {"type", "trojan"}, {"server", "h.example"}, {"port", 443}, {"password", "pw"},
                   {"ech-opts", {{"enable", true}, {"query-server-name", "cover.example"}}}},
                  nullptr},
        ClashCase{"hysteria_faketcp",
                  {{"name", "f"}, {"type", "hysteria"}, {"server", "h.example"}, {"port", 1}, {"protocol", "faketcp"},
                   {"up", 1}, {"down", 1}},
                  nullptr},
        ClashCase{"tuic_v4_token",
                  {{"name", "t4"}, {"type", "tuic"}, {"server", "h.example"}, {"port", 1}, {"token", "tok"}}, nullptr},
        ClashCase{"ssh_key_file_name",
                  {{"name", "k"}, {"type", "ssh"}, {"server", "h.example"}, {"port", 22}, {"private-key", "~/.ssh/id_rsa"}},
                  nullptr},
        // Junk packets are the client's alone: a plain WireGuard server
        // takes the node without them.
        ClashCase{"wireguard_amnezia_junk_only",
                  {{"name", "a"}, {"type", "wireguard"}, {"server", "h.example"}, {"port", 1}, {"ip", "10.0.0.2"},
                   {"private-key", kWgPrivate}, {"public-key", kWgPublic},
                   {"amnezia-wg-option", {{"jc", 4}, {"jmin", 40}, {"jmax", 70}}}},
                  {{"type", "wireguard"}, {"tag", "a"}, {"address", {"10.0.0.2/32"}}, {"private_key", kWgPrivate},
                   {"peers", {{{"address", "h.example"}, {"port", 1}, {"public_key", kWgPublic},
                               {"allowed_ips", {"0.0.0.0/0", "::/0"}}}}}}},
        ClashCase{"wireguard_amnezia_handshake",
                  {{"name", "a"}, {"type", "wireguard"}, {"server", "h.example"}, {"port", 1}, {"ip", "10.0.0.2"},
                   {"private-key", kWgPrivate}, {"public-key", kWgPublic},
                   {"amnezia-wg-option", {{"jc", 4}, {"s1", 15}, {"h1", 1234}}}},
                  nullptr},
        // A chain the document built stays one: the dialer is the detour.
        ClashCase{"wireguard_dialer_proxy",
                  {{"name", "d"}, {"type", "wireguard"}, {"server", "h.example"}, {"port", 1}, {"ip", "10.0.0.2"},
                   {"private-key", kWgPrivate}, {"public-key", kWgPublic}, {"dialer-proxy", "HK 01"}},
                  {{"type", "wireguard"}, {"tag", "d"}, {"address", {"10.0.0.2/32"}}, {"private_key", kWgPrivate},
                   {"detour", "HK 01"},
                   {"peers", {{{"address", "h.example"}, {"port", 1}, {"public_key", kWgPublic},
                               {"allowed_ips", {"0.0.0.0/0", "::/0"}}}}}}},
        ClashCase{"trojan_dialer_direct",
                  {{"name", "t"}, {"type", "trojan"}, {"server", "t.example"}, {"port", 443}, {"password", "p"},
                   {"dialer-proxy", "DIRECT"}},
                  {{"type", "trojan"}, {"tag", "t"}, {"server", "t.example"}, {"server_port", 443}, {"password", "p"},
                   {"detour", "direct"}, {"tls", {{"enabled", true}}}}},
        // Port hopping with `port: 0`: dialled at the list's first port.
        ClashCase{"hysteria2_hopping_port_zero",
                  {{"name", "h0"}, {"type", "hysteria2"}, {"server", "h.example"}, {"port", 0}, {"password", "pw"},
                   {"ports", "40000-50000"}},
                  {{"type", "hysteria2"}, {"tag", "h0"}, {"server", "h.example"}, {"server_port", 40000},
                   {"server_ports", {"40000:50000"}}, {"password", "pw"}, {"tls", {{"enabled", true}}}}},
        ClashCase{"ss_chacha20_common_name",
                  {{"name", "c"}, {"type", "ss"}, {"server", "s.example"}, {"port", 8388},
                   {"cipher", "chacha20-poly1305"}, {"password", "pw"}},
                  {{"type", "shadowsocks"}, {"tag", "c"}, {"server", "s.example"}, {"server_port", 8388},
                   {"method", "chacha20-ietf-poly1305"}, {"password", "pw"}}},
        ClashCase{"socks5_over_tls",
                  {{"name", "s"}, {"type", "socks5"}, {"server", "h.example"}, {"port", 1080}, {"tls", true}}, nullptr},
        ClashCase{"vless_encryption",
                  {{"name", "v"}, {"type", "vless"}, {"server", "h.example"}, {"port", 443}, {"uuid", kProxyUuid},
                   {"encryption", "mlkem768x25519plus.native.0rtt.x"}},
                  nullptr},
        ClashCase{"snell_skipped",
                  {{"name", "sn"}, {"type", "snell"}, {"server", "h.example"}, {"port", 443}, {"psk", "k"},
                   {"version", 4}},
                  nullptr},
        ClashCase{"mieru_skipped",
                  {{"name", "mi"}, {"type", "mieru"}, {"server", "h.example"}, {"port", 443}, {"username", "u"},
                   {"password", "p"}, {"transport", "TCP"}},
                  nullptr},
        ClashCase{"ssr_skipped",
                  {{"name", "r"}, {"type", "ssr"}, {"server", "x.example"}, {"port", 1}, {"cipher", "aes-256-cfb"},
                   {"password", "p"}, {"protocol", "origin"}, {"obfs", "plain"}},
                  nullptr},
        ClashCase{"no_name", {{"type", "trojan"}, {"server", "x.example"}, {"port", 1}, {"password", "p"}}, nullptr},
        ClashCase{"bad_port",
                  {{"name", "b"}, {"type", "trojan"}, {"server", "x.example"}, {"port", 70000}, {"password", "p"}},
                  nullptr},
        ClashCase{"vmess_kcp",
                  {{"name", "k"}, {"type", "vmess"}, {"server", "x.example"}, {"port", 1}, {"uuid", kProxyUuid},
                   {"network", "kcp"}},
                  nullptr}),
    [](const testing::TestParamInfo<ClashCase>& p) { return std::string(p.param.name); });

TEST(ClashProxies, ProxiesDocumentKeepsTheNamesAndSkipsWhatItCannotUse) {
  Json doc = {{"proxies",
               {{{"name", "A"}, {"type", "trojan"}, {"server", "a.example"}, {"port", 443}, {"password", "p"}},
                {{"name", "R"}, {"type", "ssr"}, {"server", "r.example"}, {"port", 1}},
                "not a mapping",
                {{"name", "B"}, {"type", "hysteria2"}, {"server", "b.example"}, {"port", 443}},
                {{"name", "S"}, {"type", "snell"}, {"server", "s.example"}, {"port", 443}, {"psk", "k"}},
                {{"name", "W"}, {"type", "wireguard"}, {"server", "w.example"}, {"port", 51820}, {"ip", "10.0.0.2"},
                 {"private-key", kWgPrivate}, {"public-key", kWgPublic}}}}};
  Json out = convert_subscription(" \n" + doc.dump(2));
  ASSERT_EQ(out.size(), 3u) << out.dump();
  EXPECT_EQ(out[0]["tag"], "A");
  EXPECT_EQ(out[1]["tag"], "B");
  // WireGuard comes back in the endpoint form, under its name all the same.
  EXPECT_EQ(out[2]["tag"], "W");
  EXPECT_TRUE(out[2].contains("peers")) << out[2].dump();

  EXPECT_EQ(convert_subscription(R"({"proxies":[]})"), Json::array());
  EXPECT_EQ(convert_subscription(R"({"outbounds":[{"type":"direct"}]})"), Json::array());
  EXPECT_EQ(convert_subscription(R"({"proxies":)"), Json::array());
}

}  // namespace
}  // namespace qm::converter
