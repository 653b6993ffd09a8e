// The nodes of a profile the core would refuse, found all at once so that
// an import can leave them out before the one check of the whole profile.

#include <gtest/gtest.h>

#include "config_policy/outbound_schema.h"

namespace qm::core {
namespace {

TEST(OutboundFaultsTest, NamesEveryRefusedOutboundAndEndpointWithTheMemberAtFault) {
  Json config = Json::parse(R"({"outbounds":[
    {"type":"vless","tag":"good","server":"v.example","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision"},
    {"type":"vless","tag":"udp443","server":"v.example","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision-udp443"},
    {"type":"shadowsocks","tag":"ss","server":"s.example","server_port":8388,"method":"ss","password":"p"},
    {"type":"shadowsocks","server":"s.example","server_port":8388,"method":"bf-cfb","password":"p"},
    {"type":"trojan","tag":"nowhere","password":"p"},
    {"type":"shadowsocks","method":"none","detour":"good"},
    {"type":"selector","tag":"select","outbounds":["good","udp443","ss"]},
    "not an object", {"tag":"no type"}
  ],"endpoints":[
    {"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k","peers":[{"address":"w.example"}]}
  ]})");
  std::vector<OutboundFault> faults = outbound_faults(config);
  std::vector<std::tuple<bool, std::size_t, std::string, std::string, std::string>> seen;
  for (const OutboundFault& fault : faults) seen.emplace_back(fault.endpoint, fault.index, fault.tag, fault.type, fault.reason);
  using Seen = decltype(seen)::value_type;
  EXPECT_EQ(seen, (decltype(seen){
                      Seen{false, 1, "udp443", "vless", R"(flow: unknown value "xtls-rprx-vision-udp443")"},
                      Seen{false, 2, "ss", "shadowsocks", R"(method: unknown value "ss")"},
                      Seen{false, 3, "", "shadowsocks", R"(method: unknown value "bf-cfb")"},
                      Seen{false, 4, "nowhere", "trojan", "server: missing"},
                      Seen{true, 0, "wg", "wireguard", "peers[0].public_key: missing"},
                  }));
}

// A template as published writes placeholders where the user's values go:
// each such node is refused naming the member, and the real values pass.
TEST(OutboundFaultsTest, NamesTheTemplatesPlaceholders) {
  const std::string reality = R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)";
  struct Case {
    std::string node;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"type":"vless","server":"IP/YOURDOMAINSERVER","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"})",
       "server: not a host name or address"},
      {R"({"type":"trojan","server":"@V2rayChannel","server_port":443,"password":"p"})",
       "server: not a host name or address"},
      {R"({"type":"trojan","server":"t.example:443","server_port":443,"password":"p"})",
       "server: not a host name or address"},
      {R"({"type":"trojan","server":"a..example","server_port":443,"password":"p"})",
       "server: not a host name or address"},
      // VMess and VLESS map a user id that is no UUID text to a name-based
      // UUID: the core runs these, and a template is known by its server.
      {R"({"type":"vless","server":"v.example","server_port":443,"uuid":"XpnTeam-19"})", ""},
      {R"({"type":"vmess","server":"v.example","server_port":443,"uuid":"6666-6666-6666"})", ""},
      {R"({"type":"vless","server":"IP/YOURSERVER","server_port":443,"uuid":"UUID"})", "server: not a host name or address"},
      {R"({"type":"tuic","server":"q.example","server_port":443,"uuid":"test-uuid","tls":{"enabled":true}})",
       "uuid: not a UUID"},
      {R"({"type":"vless","server":"v.example","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)" + reality +
           R"("public_key":"PUBLIC_KEY","short_id":"0123abcd"}}})",
       "tls.reality.public_key: not a REALITY public key (32 bytes in base64url)"},
      // Padded or in the standard alphabet is not how the core reads it.
      {R"({"type":"vless","server":"v.example","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)" + reality +
           R"("public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0="}}})",
       "tls.reality.public_key: not a REALITY public key (32 bytes in base64url)"},
      {R"({"type":"vless","server":"v.example","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)" + reality +
           R"("public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"SHORT_ID"}}})",
       "tls.reality.short_id: not a REALITY short id (up to 16 hexadecimal digits)"},
      {R"({"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k",)"
       R"("peers":[{"address":"YOUR_SERVER IP","port":51820,"public_key":"k"}]})",
       "peers[0].address: not a host name or address"},
      {R"({"type":"vless","server":"v.example","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)" + reality +
           R"("public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123abcd"}}})",
       ""},
      {R"({"type":"tuic","server":"2001:db8::1","server_port":443,"uuid":"B831381D6324-4D53-AD4F-8CDA48B30811",)"
       R"("tls":{"enabled":true}})",
       "uuid: not a UUID"},
      {R"({"type":"tuic","server":"2001:db8::1","server_port":443,"uuid":"{b831381d-6324-4d53-ad4f-8cda48b30811}",)"
       R"("tls":{"enabled":true}})",
       ""},
      {R"({"type":"trojan","server":"xn--fiqs8s.example.","server_port":443,"password":"p"})", ""},
      {R"({"type":"trojan","server":"香港.example","server_port":443,"password":"p"})", ""},
      {R"({"type":"trojan","server":"_sub.node-1.example","server_port":443,"password":"p"})", ""},
      {R"({"type":"trojan","server":"203.0.113.7","server_port":443,"password":"p"})", ""},
  };
  for (const Case& c : cases) {
    bool endpoint = c.node.find(R"("peers")") != std::string::npos;
    Json config = Json::parse(std::string(R"({")") + (endpoint ? "endpoints" : "outbounds") + R"(":[)" + c.node + "]}");
    std::vector<OutboundFault> faults = outbound_faults(config);
    if (c.reason.empty()) {
      EXPECT_TRUE(faults.empty()) << c.node << ": " << (faults.empty() ? "" : faults[0].reason);
    } else {
      ASSERT_EQ(faults.size(), 1u) << c.node;
      EXPECT_EQ(faults[0].reason, c.reason) << c.node;
    }
  }
}

// The core itself starts with any text as a server: only the import takes
// one for a placeholder. A key, or a TUIC UUID, the core cannot read stops
// its start.
TEST(OutboundFaultsTest, TheCoresOwnCheckRefusesKeysAndUuidsButNoServerText) {
  Json placeholder = Json::parse(R"({"type":"trojan","server":"IP/YOURDOMAINSERVER","server_port":443,"password":"p"})");
  EXPECT_TRUE(check_outbound_members(placeholder, "outbounds[0]", false));
  Json uuid = Json::parse(R"({"type":"tuic","server":"q.example","server_port":443,"uuid":"UUID","tls":{"enabled":true}})");
  Status refused = check_outbound_members(uuid, "outbounds[0]", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "outbounds[0].uuid: not a UUID");
}

TEST(OutboundFaultsTest, AnAcceptedDocumentHasNone) {
  EXPECT_TRUE(outbound_faults(Json::parse(R"({"outbounds":[{"type":"direct","tag":"direct"}]})")).empty());
  EXPECT_TRUE(outbound_faults(Json::parse(R"({"outbounds":{}})")).empty());
  EXPECT_TRUE(outbound_faults(Json::array()).empty());
}

}  // namespace
}  // namespace qm::core
