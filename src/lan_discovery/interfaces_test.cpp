/*
 * Checks which network interfaces and addresses count as usable for LAN discovery, which addresses
 * a scan tries, and how a hand-typed address is read. The tests pass literal values and compare
 * results, so they need no real network.
 */
#include "lan_base/interfaces.h"

#include <gtest/gtest.h>

#include "lan_discovery/scan.h"

namespace qm::lan {
namespace {

using platform::InterfaceKind;
using platform::NetInterface;

TEST(Interfaces, FilterTable) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"eth0", {"192.168.1.20", "10.0.0.5", "fe80::1"}, {"192.168.1.20", "10.0.0.5"}},
      {"Wi-Fi", {"172.31.255.1"}, {"172.31.255.1"}},
      {"Ethernet", {"172.32.0.1", "172.15.0.1"}, {}},
      {"lo", {"127.0.0.1", "::1"}, {}},
      {"eth1", {"169.254.10.20", "100.101.102.103", "8.8.8.8"}, {}},
      {"Tailscale", {"10.1.1.1"}, {}},
      {"veth12ab", {"10.1.1.2"}, {}},
      {"vEthernet (Default Switch)", {"10.1.1.3"}, {}},
      {"docker0", {"172.17.0.1"}, {}},
      {"tun0", {"10.8.0.2"}, {}},
      {"wg0", {"10.9.0.2"}, {}},
      {"TAP-Windows Adapter V9", {"10.3.0.2"}, {}},
      {"My Tap", {"10.4.0.2"}, {"10.4.0.2"}},
      // Container and virtual-machine bridges and their veth ends: neither
      // announced on nor scanned.
      {"virbr0", {"192.168.122.1"}, {}},
      {"br-1f2e3d4c5b6a", {"172.18.0.1"}, {}},
      {"lxcbr0", {"10.0.3.1"}, {}},
      {"cni0", {"10.244.0.1"}, {}},
      {"vethb1c2d3e", {"172.17.0.5"}, {}},
      {"", {"192.168.5.5"}, {}},
  };
  for (const Case& c : cases) {
    // kOther says nothing about the device, which leaves name and address to decide.
    std::vector<LocalInterface> got = usable_lan_interfaces({NetInterface{c.name, InterfaceKind::kOther, c.addresses}});
    std::vector<std::string> ips;
    for (const LocalInterface& i : got) {
      EXPECT_EQ(i.name, c.name);
      ips.push_back(i.ip);
    }
    EXPECT_EQ(ips, c.kept) << c.name;
  }
  // A bridge or tunnel device whatever its name.
  for (InterfaceKind kind : {InterfaceKind::kBridge, InterfaceKind::kTunnel, InterfaceKind::kLoopback}) {
    // The address is private and the name ordinary, so the refusal has to come from the kind.
    EXPECT_TRUE(usable_lan_interfaces({NetInterface{"lan0", kind, {"192.168.7.1"}}}).empty());
  }
}

TEST(Scan, CandidatesCoverEachSlash24WithoutTheOwnAddress) {
  std::vector<Endpoint> list =
      list_scan_candidates({{"a", "192.168.1.20"}, {"b", "10.0.0.7"}}, 53317);
  // Each /24 has 254 host addresses, less our own: 2 × 253 = 506. The first network therefore
  // fills indexes 0 to 252.
  ASSERT_EQ(list.size(), 506u);
  EXPECT_EQ(list.front(), (Endpoint{"192.168.1.1", 53317}));
  EXPECT_EQ(list[252], (Endpoint{"192.168.1.254", 53317}));
  EXPECT_EQ(list[253], (Endpoint{"10.0.0.1", 53317}));
  for (const Endpoint& e : list) {
    EXPECT_NE(e.ip, "192.168.1.20");
    EXPECT_NE(e.ip, "10.0.0.7");
  }
  EXPECT_TRUE(list_scan_candidates({}, 53317).empty());
}

TEST(Scan, ManualAddressesAreIpLiteralsOnly) {
  EXPECT_EQ(parse_manual_address(" 192.168.1.40 "), (Endpoint{"192.168.1.40", 53317}));
  EXPECT_EQ(parse_manual_address("192.168.1.40:6000"), (Endpoint{"192.168.1.40", 6000}));
  EXPECT_EQ(parse_manual_address("[fe80::1]:6000"), (Endpoint{"fe80::1", 6000}));
  EXPECT_EQ(parse_manual_address("::1"), (Endpoint{"::1", 53317}));
  // The unspecified address is turned into loopback, with the port kept.
  EXPECT_EQ(parse_manual_address("0.0.0.0:9"), (Endpoint{"127.0.0.1", 9}));
  // Covers host names, an empty port, a port one above 65535, a three-part address, empty text and
  // brackets without a port.
  for (std::string bad : {"host.name", "localhost", "192.168.1.40:", "192.168.1.40:65536", "1.2.3", "", "[::1]"}) {
    EXPECT_EQ(parse_manual_address(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm::lan
