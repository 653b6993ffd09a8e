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
#include <string_view>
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

// Whether an interface is no real local network, for everything that
// offers or looks for this computer on the LAN (the LAN addresses shown to
// the user, LAN discovery's announcements and scans): a loopback, tunnel or
// bridge device by its kind, or by its name, compared in ASCII lower case:
// empty, "lo", or beginning with one of kVirtualInterfacePrefixes (VPN
// and tunnel adapters, container and virtual-machine bridges and veth
// pairs, and the names other systems give theirs).
inline constexpr std::string_view kVirtualInterfacePrefixes[] = {
    "lo0",   "loopback", "utun",    "tun",     "tap",        "wg",     "wireguard", "wintun",  "openvpn", "tailscale",
    "zt",    "sing",     "br-",     "bridge",  "veth",       "docker", "virbr",     "lxc",     "lxd",     "incusbr",
    "cni",   "flannel",  "podman",  "vmnet",   "vmware",     "vbox",   "virtualbox", "vnic",   "hyper-v", "wsl",
    "awdl",  "llw",      "gif",     "stf"};
bool is_virtual_interface_name(std::string_view name);
bool is_virtual_interface(const NetInterface& adapter);

// The kind of `name` from the sysfs directory `class_net` (normally
// /sys/class/net); `loopback` is the interface's IFF_LOOPBACK flag. A
// missing or unreadable entry counts as kOther.
InterfaceKind classify_interface(const std::filesystem::path& class_net, const std::string& name, bool loopback);

}  // namespace qm::platform
