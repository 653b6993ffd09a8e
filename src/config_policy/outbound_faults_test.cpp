// The nodes of a profile the core would refuse, found all at once so that
// an import can leave them out before the one check of the whole profile.

#include <gtest/gtest.h>

#include "config_policy/outbound_schema.h"

namespace qm::core {
namespace {

TEST(OutboundFaultsTest, NamesEveryRefusedOutboundAndEndpointWithTheMemberAtFault) {
  Json config = Json::parse(R"({"outbounds":[
    {"type":"vless","tag":"good","server":"v.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision"},
    {"type":"vless","tag":"udp443","server":"v.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision-udp443"},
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

TEST(OutboundFaultsTest, AnAcceptedDocumentHasNone) {
  EXPECT_TRUE(outbound_faults(Json::parse(R"({"outbounds":[{"type":"direct","tag":"direct"}]})")).empty());
  EXPECT_TRUE(outbound_faults(Json::parse(R"({"outbounds":{}})")).empty());
  EXPECT_TRUE(outbound_faults(Json::array()).empty());
}

}  // namespace
}  // namespace qm::core
