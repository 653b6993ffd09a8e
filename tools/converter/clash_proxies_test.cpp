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
                {{"name", "B"}, {"type", "hysteria2"}, {"server", "b.example"}, {"port", 443}}}}};
  Json out = convert_subscription(" \n" + doc.dump(2));
  ASSERT_EQ(out.size(), 2u) << out.dump();
  EXPECT_EQ(out[0]["tag"], "A");
  EXPECT_EQ(out[1]["tag"], "B");

  EXPECT_EQ(convert_subscription(R"({"proxies":[]})"), Json::array());
  EXPECT_EQ(convert_subscription(R"({"outbounds":[{"type":"direct"}]})"), Json::array());
  EXPECT_EQ(convert_subscription(R"({"proxies":)"), Json::array());
}

}  // namespace
}  // namespace qm::converter
