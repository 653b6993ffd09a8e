#include "links.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "outbound_parts.h"
#include "subscription.h"

namespace qm::converter {
namespace {

std::string unpadded_base64(std::string_view text) {
  std::string out = base64_encode(text);
  while (out.ends_with('=')) out.pop_back();
  return out;
}

std::string vmess_link(const Json& fields) { return "vmess://" + base64_encode(fields.dump()); }

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// WireGuard keys are 32 bytes in base64; any bytes do for a parser.
const std::string kPrivateKey = base64_encode(std::string(32, '\x11'));
const std::string kPublicKey = base64_encode(std::string(32, '\x22'));
// An ECHConfigList: a two-byte length, then that many bytes.
const std::string kEchConfig = base64_encode(std::string("\x00\x06", 2) + "config");

std::string pct(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') {
      out += c == '+' ? "%2B" : c == '/' ? "%2F" : "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

Json ech_lines(const std::string& config) {
  return {"-----BEGIN ECH CONFIGS-----", config, "-----END ECH CONFIGS-----"};
}

struct LinkCase {
  const char* name;
  std::string link;
  Json expected;  // null: the link is skipped
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ShareLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(ShareLinkTest, BuildsTheOutbound) {
  const LinkCase& c = GetParam();
  std::optional<Json> got = parse_share_link(c.link);
  if (c.expected.is_null()) {
    EXPECT_FALSE(got.has_value()) << got->dump();
  } else {
    ASSERT_TRUE(got.has_value()) << c.link;
    EXPECT_EQ(*got, c.expected) << got->dump();
  }
}

std::vector<LinkCase> link_cases() {
  return {
      {"ss_sip002_base64", "ss://" + unpadded_base64("aes-256-gcm:pass:word") + "@198.51.100.7:8388#Tokyo%201",
       {{"type", "shadowsocks"}, {"tag", "Tokyo 1"}, {"server", "198.51.100.7"}, {"server_port", 8388},
        {"method", "aes-256-gcm"}, {"password", "pass:word"}}},
      {"ss_sip002_plain_ipv6_plugin",
       "ss://2022-blake3-aes-128-gcm:c2VjcmV0a2V5MTIzNDU2Nw%3D%3D@[2001:db8::1]:443/"
       "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com#v6",
       {{"type", "shadowsocks"}, {"tag", "v6"}, {"server", "2001:db8::1"}, {"server_port", 443},
        {"method", "2022-blake3-aes-128-gcm"}, {"password", "c2VjcmV0a2V5MTIzNDU2Nw=="},
        {"plugin", "obfs-local"}, {"plugin_opts", "obfs=http;obfs-host=example.com"}}},
      {"ss_legacy", "ss://" + base64_encode("chacha20-ietf-poly1305:p@ss@203.0.113.9:8000") + "#legacy",
       {{"type", "shadowsocks"}, {"tag", "legacy"}, {"server", "203.0.113.9"}, {"server_port", 8000},
        {"method", "chacha20-ietf-poly1305"}, {"password", "p@ss"}}},
      // Collectors give VLESS and VMess links the "ss" scheme: each is read
      // as the link its body shows.
      {"ss_scheme_vless_body", std::string("ss://") + kUuid + "@v.example:443?encryption=none&type=tcp#tagged",
       {{"type", "vless"}, {"tag", "tagged"}, {"server", "v.example"}, {"server_port", 443}, {"uuid", kUuid}}},
      {"ss_scheme_vmess_body",
       "ss://" + base64_encode(Json({{"v", "2"}, {"ps", "vm"}, {"add", "m.example"}, {"port", "80"}, {"id", kUuid},
                                     {"aid", "0"}}).dump()),
       {{"type", "vmess"}, {"tag", "vm"}, {"server", "m.example"}, {"server_port", 80}, {"uuid", kUuid},
        {"security", "auto"}, {"alter_id", 0}}},
      {"ss_chacha20_common_name", "ss://" + unpadded_base64("chacha20-poly1305:pw") + "@s.example:8388#c",
       {{"type", "shadowsocks"}, {"tag", "c"}, {"server", "s.example"}, {"server_port", 8388},
        {"method", "chacha20-ietf-poly1305"}, {"password", "pw"}}},
      {"vmess_ws_tls",
       vmess_link({{"v", "2"}, {"ps", "HK ws"}, {"add", "hk.example.com"}, {"port", "443"}, {"id", kUuid},
                   {"aid", "0"}, {"scy", "auto"}, {"net", "ws"}, {"type", "none"}, {"host", "cdn.example.com"},
                   {"path", "/ray?ed=2048"}, {"tls", "tls"}, {"sni", "hk.example.com"}, {"alpn", "h2,http/1.1"},
                   {"fp", "chrome"}}),
       {{"type", "vmess"}, {"tag", "HK ws"}, {"server", "hk.example.com"}, {"server_port", 443}, {"uuid", kUuid},
        {"security", "auto"}, {"alter_id", 0},
        {"tls", {{"enabled", true}, {"server_name", "hk.example.com"}, {"alpn", {"h2", "http/1.1"}},
                 {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}},
        {"transport", {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "cdn.example.com"}}},
                       {"max_early_data", 2048}, {"early_data_header_name", "Sec-WebSocket-Protocol"}}}}},
      {"vmess_grpc_numbers",
       vmess_link({{"v", "2"}, {"ps", "grpc"}, {"add", "203.0.113.1"}, {"port", 8443}, {"id", kUuid}, {"aid", 2},
                   {"net", "grpc"}, {"path", "svc"}, {"tls", ""}}),
       {{"type", "vmess"}, {"tag", "grpc"}, {"server", "203.0.113.1"}, {"server_port", 8443}, {"uuid", kUuid},
        {"security", "auto"}, {"alter_id", 2}, {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}}},
      // REALITY's post-quantum check (pqv) has no counterpart: the node runs
      // without it, and the front end says so.
      {"vless_reality",
       std::string("vless://") + kUuid +
           "@203.0.113.2:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
           "&fp=firefox&pbk=PUBKEY&sid=ab12&type=tcp&pqv=Gqh1yH2M_UcoZmD3#Reality",
       {{"type", "vless"}, {"tag", "Reality"}, {"server", "203.0.113.2"}, {"server_port", 443}, {"uuid", kUuid},
        {"flow", "xtls-rprx-vision"},
        {"tls", {{"enabled", true}, {"server_name", "www.example.com"},
                 {"utls", {{"enabled", true}, {"fingerprint", "firefox"}}},
                 {"reality", {{"enabled", true}, {"public_key", "PUBKEY"}, {"short_id", "ab12"}}}}}}},
      {"vless_ws_insecure_untagged",
       std::string("vless://") + kUuid +
           "@example.net:8443?security=tls&type=ws&host=cdn.example.net&path=%2Fws&allowInsecure=1&alpn=h2",
       {{"type", "vless"}, {"tag", "example.net:8443"}, {"server", "example.net"}, {"server_port", 8443},
        {"uuid", kUuid}, {"tls", {{"enabled", true}, {"insecure", true}, {"alpn", {"h2"}}}},
        {"transport", {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example.net"}}}}}}},
      {"vless_plain_http_header",
       std::string("vless://") + kUuid + "@10.0.0.1:80?type=tcp&headerType=http&host=a.example,b.example&path=%2F#h",
       {{"type", "vless"}, {"tag", "h"}, {"server", "10.0.0.1"}, {"server_port", 80}, {"uuid", kUuid},
        {"transport", {{"type", "http"}, {"host", {"a.example", "b.example"}}, {"path", "/"}}}}},
      {"trojan_grpc",
       "trojan://p%40ss@trojan.example.com:443?sni=sni.example.com&type=grpc&serviceName=tun#Trojan",
       {{"type", "trojan"}, {"tag", "Trojan"}, {"server", "trojan.example.com"}, {"server_port", 443},
        {"password", "p@ss"}, {"tls", {{"enabled", true}, {"server_name", "sni.example.com"}}},
        {"transport", {{"type", "grpc"}, {"service_name", "tun"}}}}},
      {"hysteria2_obfs",
       "hysteria2://secret@hy.example.com:8443/?sni=hy.example.com&insecure=1&obfs=salamander&obfs-password=ob#HY",
       {{"type", "hysteria2"}, {"tag", "HY"}, {"server", "hy.example.com"}, {"server_port", 8443},
        {"password", "secret"}, {"tls", {{"enabled", true}, {"server_name", "hy.example.com"}, {"insecure", true}}},
        {"obfs", {{"type", "salamander"}, {"password", "ob"}}}}},
      {"hy2_alias_default_port", "HY2://auth@hy2.example.com?alpn=h3#Alias",
       {{"type", "hysteria2"}, {"tag", "Alias"}, {"server", "hy2.example.com"}, {"server_port", 443},
        {"password", "auth"}, {"tls", {{"enabled", true}, {"alpn", {"h3"}}}}}},
      {"vless_ech_config",
       std::string("vless://") + kUuid + "@203.0.113.3:443?security=tls&sni=ech.example.com&ech=" + pct(kEchConfig) + "#ECH",
       {{"type", "vless"}, {"tag", "ECH"}, {"server", "203.0.113.3"}, {"server_port", 443}, {"uuid", kUuid},
        {"tls", {{"enabled", true}, {"server_name", "ech.example.com"},
                 {"ech", {{"enabled", true}, {"config", ech_lines(kEchConfig)}}}}}}},
      {"trojan_ech_from_dns", "trojan://pw@t.example:443?ech=1#E",
       {{"type", "trojan"}, {"tag", "E"}, {"server", "t.example"}, {"server_port", 443}, {"password", "pw"},
        {"tls", {{"enabled", true}, {"ech", {{"enabled", true}}}}}}},
      {"trojan_bidi_fragment", "trojan://pw@t.example:443#%E2%80%AEgnp.exe%09",
       {{"type", "trojan"}, {"tag", "gnp.exe"}, {"server", "t.example"}, {"server_port", 443}, {"password", "pw"},
        {"tls", {{"enabled", true}}}}},
      {"hysteria2_rates_and_port_list",
       "hysteria2://pw@hop.example.com:443,20000-30000/?sni=hop.example.com&up=50%20Mbps&down=1%20Gbps#Hop",
       {{"type", "hysteria2"}, {"tag", "Hop"}, {"server", "hop.example.com"}, {"server_port", 443},
        {"server_ports", {"443:443", "20000:30000"}}, {"up_mbps", 50}, {"down_mbps", 1000}, {"password", "pw"},
        {"tls", {{"enabled", true}, {"server_name", "hop.example.com"}}}}},
      {"hy2_mport_interval", "hy2://pw@h.example:8443?mport=30000-31000&mportHopInt=30&upmbps=20#M",
       {{"type", "hysteria2"}, {"tag", "M"}, {"server", "h.example"}, {"server_port", 8443},
        {"server_ports", {"30000:31000"}}, {"hop_interval", "30s"}, {"up_mbps", 20}, {"password", "pw"},
        {"tls", {{"enabled", true}}}}},
      {"hysteria_v1",
       "hysteria://hy1.example.com:36712?protocol=udp&auth=pw&peer=sni.example.com&insecure=1&upmbps=100"
       "&downmbps=200&alpn=hysteria&obfs=xplus&obfsParam=ob#HY1",
       {{"type", "hysteria"}, {"tag", "HY1"}, {"server", "hy1.example.com"}, {"server_port", 36712},
        {"up_mbps", 100}, {"down_mbps", 200}, {"auth_str", "pw"}, {"obfs", "ob"},
        {"tls", {{"enabled", true}, {"server_name", "sni.example.com"}, {"insecure", true}, {"alpn", {"hysteria"}}}}}},
      {"tuic_v5",
       std::string("tuic://") + kUuid + ":pa%3Ass@tuic.example.com:443?congestion_control=bbr&udp_relay_mode=native"
       "&alpn=h3&sni=sni.example.com&allow_insecure=1&disable_sni=1#TUIC",
       {{"type", "tuic"}, {"tag", "TUIC"}, {"server", "tuic.example.com"}, {"server_port", 443}, {"uuid", kUuid},
        {"password", "pa:ss"}, {"congestion_control", "bbr"}, {"udp_relay_mode", "native"},
        {"tls", {{"enabled", true}, {"server_name", "sni.example.com"}, {"insecure", true}, {"alpn", {"h3"}},
                 {"disable_sni", true}}}}},
      {"anytls", "anytls://secret@any.example.com:8443/?sni=real.example.com&fp=chrome#AnyTLS",
       {{"type", "anytls"}, {"tag", "AnyTLS"}, {"server", "any.example.com"}, {"server_port", 8443},
        {"password", "secret"},
        {"tls", {{"enabled", true}, {"server_name", "real.example.com"},
                 {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}}},
      {"socks_v2rayn_base64", "socks://" + base64_encode("user:pa ss") + "@127.0.0.1:1080#S5",
       {{"type", "socks"}, {"tag", "S5"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"version", "5"},
        {"username", "user"}, {"password", "pa ss"}}},
      {"socks5_no_account", "socks5://10.0.0.1:1080",
       {{"type", "socks"}, {"tag", "10.0.0.1:1080"}, {"server", "10.0.0.1"}, {"server_port", 1080}, {"version", "5"}}},
      {"ssh_password_host_key", "ssh://root:secret@ssh.example.com:2222?host_key=ssh-ed25519%20AAAAC3Nza#SSH",
       {{"type", "ssh"}, {"tag", "SSH"}, {"server", "ssh.example.com"}, {"server_port", 2222}, {"user", "root"},
        {"password", "secret"}, {"host_key", {"ssh-ed25519 AAAAC3Nza"}}}},
      {"ssh_key_default_port",
       "ssh://admin@ssh.example.com?private_key=-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----%0Ab3Blbg%3D%3D%0A"
       "-----END%20OPENSSH%20PRIVATE%20KEY-----#K",
       {{"type", "ssh"}, {"tag", "K"}, {"server", "ssh.example.com"}, {"server_port", 22}, {"user", "admin"},
        {"private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----"}}},
      {"wireguard_endpoint",
       "wireguard://" + pct(kPrivateKey) + "@wg.example.com:51820/?publickey=" + pct(kPublicKey) +
           "&address=10.0.0.2,fd00::2/128&mtu=1420&reserved=1,2,3#WG",
       {{"type", "wireguard"}, {"tag", "WG"}, {"address", {"10.0.0.2/32", "fd00::2/128"}},
        {"private_key", kPrivateKey}, {"mtu", 1420},
        {"peers", {{{"address", "wg.example.com"}, {"port", 51820}, {"public_key", kPublicKey},
                    {"allowed_ips", {"0.0.0.0/0", "::/0"}}, {"reserved", {1, 2, 3}}}}}}},
      {"wg_keys_in_query",
       "wg://wg.example.com:51820?privatekey=" + pct(kPrivateKey) + "&publickey=" + pct(kPublicKey) +
           "&ip=172.16.0.2&reserved=AQID&allowed_ips=10.0.0.0/8",
       {{"type", "wireguard"}, {"tag", "wg.example.com:51820"}, {"address", {"172.16.0.2/32"}},
        {"private_key", kPrivateKey},
        {"peers", {{{"address", "wg.example.com"}, {"port", 51820}, {"public_key", kPublicKey},
                    {"allowed_ips", {"10.0.0.0/8"}}, {"reserved", {1, 2, 3}}}}}}},
      // Links that are skipped.
      // A credential that decodes to bytes that are no method name.
      {"ss_undecodable_method", "ss://" + unpadded_base64(std::string("\xd1\xaf\x78\xff:pw", 7)) + "@s.example:8388",
       nullptr},
      {"ssr", "ssr://" + unpadded_base64("h.example:443:origin:aes-256-cfb:plain:cHc/"), nullptr},
      {"snell", "snell://pw@h.example:443?version=4#S", nullptr},
      {"hysteria2_certificate_pin",
       "hysteria2://pw@h.example:443?insecure=1&pinSHA256=" + std::string(64, 'a') + "#pinned", nullptr},
      {"hysteria2_pin_without_insecure", "hysteria2://pw@h.example:443?pinSHA256=" + std::string(64, 'a'), nullptr},
      {"hysteria2_unreadable_rate", "hysteria2://pw@h.example:443?up=fast", nullptr},
      {"hysteria2_falling_port_range", "hysteria2://pw@h.example:443,3000-2000", nullptr},
      {"hysteria_faketcp", "hysteria://h.example:443?protocol=faketcp&upmbps=1&downmbps=1", nullptr},
      {"hysteria_without_rates", "hysteria://h.example:443?auth=pw", nullptr},
      {"tuic_v4_token", "tuic://token@h.example:443", nullptr},
      {"tuic_unknown_congestion", std::string("tuic://") + kUuid + ":p@h.example:443?congestion_control=vegas", nullptr},
      {"vless_bad_ech", std::string("vless://") + kUuid + "@h.example:443?security=tls&ech=not-a-config", nullptr},
      {"vless_encryption", std::string("vless://") + kUuid + "@h.example:443?encryption=mlkem768x25519plus.native.0rtt.x",
       nullptr},
      {"vless_xhttp", std::string("vless://") + kUuid + "@h.example:443?type=xhttp", nullptr},
      {"vless_ech_by_query",
       std::string("vless://") + kUuid + "@h.example:443?security=tls&ech=cloudflare-ech.com+https://1.1.1.1/dns-query",
       nullptr},
      {"trojan_certificate_pin", "trojan://pw@t.example:443?security=tls&pcs=" + std::string(64, 'a'), nullptr},
      {"ssh_key_file_name", "ssh://root@h.example?private_key=%2Fhome%2Fu%2F.ssh%2Fid_ed25519", nullptr},
      {"wireguard_short_key", "wireguard://c2hvcnQ=@h.example:51820?publickey=" + pct(kPublicKey) + "&address=10.0.0.2",
       nullptr},
      {"wireguard_without_address", "wireguard://" + pct(kPrivateKey) + "@h.example:51820?publickey=" + pct(kPublicKey),
       nullptr},
      {"unknown_scheme", "http://example.com/", nullptr},
      {"no_scheme", "just some words", nullptr},
      {"vmess_not_base64", "vmess://not-base64!!", nullptr},
      {"vmess_without_id", vmess_link({{"add", "x.example"}, {"port", "1"}}), nullptr},
      {"vmess_kcp", vmess_link({{"add", "x.example"}, {"port", "1"}, {"id", "u"}, {"net", "kcp"}}), nullptr},
      {"vmess_port_zero", vmess_link({{"add", "x.example"}, {"port", "0"}, {"id", "u"}}), nullptr},
      {"ss_no_password", "ss://" + unpadded_base64("aes-256-gcm") + "@198.51.100.7:8388", nullptr},
      {"ss_unknown_plugin", "ss://" + unpadded_base64("aes-256-gcm:pw") + "@h.example:1?plugin=kcptun", nullptr},
      {"vless_no_uuid", "vless://@host.example:443", nullptr},
      {"vless_no_port", std::string("vless://") + kUuid + "@host.example", nullptr},
      {"trojan_port_too_big", "trojan://pw@host.example:99999", nullptr},
      {"trojan_no_host", "trojan://pw@:443", nullptr},
      {"hysteria2_unknown_obfs", "hysteria2://pw@host.example:443?obfs=other", nullptr},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ShareLinkTest, testing::ValuesIn(link_cases()),
                         [](const testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

const char* const kTwoLinks =
    "trojan://pw@a.example:443#A\r\n"
    "\n"
    "not a link\n"
    "hy2://pw@b.example:8443#A\n";

TEST(Subscription, PlainAndBase64ListsGiveTheSameNodesWithUniqueTags) {
  Json plain = convert_subscription(kTwoLinks);
  ASSERT_EQ(plain.size(), 2u) << plain.dump();
  EXPECT_EQ(plain[0]["tag"], "A");
  EXPECT_EQ(plain[1]["tag"], "A 2");
  EXPECT_EQ(plain[1]["type"], "hysteria2");

  // Providers serve the list base64-encoded, sometimes wrapped at 76 columns.
  std::string encoded = base64_encode(kTwoLinks);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
  EXPECT_EQ(convert_subscription(encoded), plain);
  EXPECT_EQ(convert_subscription(wrapped), plain);
  EXPECT_EQ(convert_subscription("\xEF\xBB\xBF" + std::string(kTwoLinks)), plain);
}

TEST(LinkParts, BandwidthsReadAsHysteriaClientsWriteThem) {
  struct Case {
    const char* text;
    std::optional<unsigned> mbps;
  };
  for (const Case& c : {Case{"100", 100}, Case{"100 Mbps", 100}, Case{"100mbps", 100}, Case{"50M", 50},
                        Case{"1.5 Gbps", 1500}, Case{"1 gbit/s", 1000}, Case{"800 kbps", 1}, Case{"2500 kbps", 3},
                        Case{"fast", std::nullopt}, Case{"0", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"100 Mbytes", std::nullopt}, Case{"2 Tbps", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parse_mbps(c.text), c.mbps) << c.text;
  }
}

TEST(Subscription, JunkAndEmptyInputGiveAnEmptyArray) {
  for (const char* text : {"", "   \n\r\n", "hello world", "abcd", "vmess://", "ss://\nvless://\n", "\xFF\xFE\x00"}) {
    EXPECT_EQ(convert_subscription(text), Json::array()) << text;
  }
}

}  // namespace
}  // namespace qm::converter
