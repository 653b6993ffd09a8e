#pragma once

// The computer's LAN addresses, for the settings page: when LAN access to
// the proxy is on, other devices reach it under one of these. Private IPv4
// addresses of real interfaces only, sorted by interface then address (as
// texts, byte by byte), each pair once, at most 16.
//
// Linux: getifaddrs (platform/net_interfaces.h). Virtual interfaces are
// left out by the rule LAN discovery uses too (platform::is_virtual_interface:
// loopback, tunnel or bridge devices, and virtual ones by name).

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/net_interfaces.h"

namespace qm {

struct LanAddress {
  std::string interface;
  std::string ip;
  bool operator==(const LanAddress&) const = default;
};

// By name alone (platform::is_virtual_interface_name).
bool is_virtual_adapter(std::string_view name);
// 10/8, 172.16/12 and 192.168/16, written as four decimal parts.
bool is_private_ipv4(std::string_view ip);

std::vector<LanAddress> select_lan_addresses(const std::vector<platform::NetInterface>& interfaces);

// The addresses of this computer; "native.networkInfoReadFailed" when the
// interfaces cannot be listed.
Result<std::vector<LanAddress>> read_lan_addresses();

// [{"interface","ip"}, ...]
Json serialize_lan_addresses(const std::vector<LanAddress>& addresses);

}  // namespace qm
