/*
 * Checks the name and range rules on single values, then the whole selection on made-up
 * interfaces, so the results do not depend on the computer that runs the tests.
 */
#include "system_tools/lan_addresses.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using platform::InterfaceKind;
using platform::NetInterface;

TEST(LanAddresses, VirtualNamesAndPrivateRanges) {
  for (const char* name : {"", "lo", "LO", "docker0", "veth12ab", "br-1f2e", "virbr0", "lxcbr0", "cni0", "tun0", "wg0",
                           "tailscale0", "vmnet8", "vboxnet0", "zt1234"}) {
    EXPECT_TRUE(is_virtual_adapter(name)) << name;
  }
  // "lower" begins with "lo" and must still count as real: the loopback name may not be matched as
  // a mere prefix.
  for (const char* name : {"eth0", "enp3s0", "wlp2s0", "Local Area Connection", "lower"}) {
    EXPECT_FALSE(is_virtual_adapter(name)) << name;
  }
  for (const char* ip : {"10.0.0.2", "172.16.0.1", "172.31.255.1", "192.168.1.9"}) EXPECT_TRUE(is_private_ipv4(ip)) << ip;
  // The values just outside a range matter most here: 172.15 and 172.32 enclose the private block,
  // and 192.169 follows 192.168. The rest are other ranges or malformed texts.
  for (const char* ip : {"169.254.10.1", "100.64.0.1", "172.32.0.1", "172.15.0.1", "8.8.8.8", "192.169.0.1",
                         "10.0.0", "10.0.0.256", "10.0.0.1.5", "fe80::1", "010.0.0.1x"}) {
    EXPECT_FALSE(is_private_ipv4(ip)) << ip;
  }
}

TEST(LanAddresses, SortedOnceEachAtMostSixteen) {
  std::vector<NetInterface> interfaces = {
      {"wlan0", InterfaceKind::kOther, {"192.168.1.9", "fe80::1", "192.168.1.10", "192.168.1.9"}},
      {"eth0", InterfaceKind::kOther, {"10.0.0.2", "8.8.8.8"}},
      {"tunnel", InterfaceKind::kTunnel, {"10.8.0.1"}},
      {"bridge-ish", InterfaceKind::kBridge, {"10.9.0.1"}},
      {"docker0", InterfaceKind::kOther, {"172.17.0.1"}},
  };
  EXPECT_EQ(select_lan_addresses(interfaces), (std::vector<LanAddress>{
                                                  {"eth0", "10.0.0.2"},
                                                  {"wlan0", "192.168.1.10"},
                                                  {"wlan0", "192.168.1.9"},
                                              }));
  NetInterface many{"eth1", InterfaceKind::kOther, {}};
  for (int i = 0; i < 17; ++i) many.addresses.push_back("10.1.0." + std::to_string(i));
  EXPECT_EQ(select_lan_addresses({many}).size(), 16u);
  EXPECT_EQ(serialize_lan_addresses({{"eth0", "10.0.0.2"}}), Json::array({{{"interface", "eth0"}, {"ip", "10.0.0.2"}}}));
}

}  // namespace
}  // namespace qm
