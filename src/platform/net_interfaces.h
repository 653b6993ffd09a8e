#pragma once

// The computer's network interfaces with their addresses and what kind of
// device each one is. The proxy-conflict scan uses the kind to tell another
// proxy program's tunnel device from a container bridge or an ordinary
// adapter that happens to use the same private range.
//
// On Linux: getifaddrs for names, flags and addresses; the kind from
// /sys/class/net/<name>: "tun_flags" (a tun/tap device; IFF_TUN is a
// tunnel), "type" (ARPHRD_NONE, as used by tun and WireGuard, and the
// IP-in-IP, SIT and GRE tunnels are tunnels), "bridge/" (a bridge).
//
// Thread rules: safe from any thread; only reads.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::platform {

enum class InterfaceKind { kLoopback, kTunnel, kBridge, kOther };

struct NetInterface {
  std::string name;
  InterfaceKind kind = InterfaceKind::kOther;
  std::vector<std::string> addresses;  // IPv4 dotted and IPv6 text, as the system lists them
  bool operator==(const NetInterface&) const = default;
};

// Every interface that has at least one IPv4 or IPv6 address, in the order
// the system lists them. Errors: the system's text when getifaddrs fails.
Result<std::vector<NetInterface>> list_net_interfaces();

// The kind of `name` from the sysfs directory `class_net` (normally
// /sys/class/net); `loopback` is the interface's IFF_LOOPBACK flag. A
// missing or unreadable entry counts as kOther.
InterfaceKind classify_interface(const std::filesystem::path& class_net, const std::string& name, bool loopback);

}  // namespace qm::platform
