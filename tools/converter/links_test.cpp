#include "links.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/strings.h"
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
      {"vless_reality",
       std::string("vless://") + kUuid +
           "@203.0.113.2:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
           "&fp=firefox&pbk=PUBKEY&sid=ab12&type=tcp#Reality",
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
      // Links that are skipped.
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

TEST(Subscription, JunkAndEmptyInputGiveAnEmptyArray) {
  for (const char* text : {"", "   \n\r\n", "hello world", "abcd", "vmess://", "ss://\nvless://\n", "\xFF\xFE\x00"}) {
    EXPECT_EQ(convert_subscription(text), Json::array()) << text;
  }
}

}  // namespace
}  // namespace qm::converter
