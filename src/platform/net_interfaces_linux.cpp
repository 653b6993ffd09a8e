/*
 * Lists the machine's network interfaces with their addresses as text and sorts each into a kind.
 * The addresses come from getifaddrs, which yields one entry per address, so entries are merged by
 * interface name. The kind is worked out once per name: the loopback flag comes first, then the
 * sysfs attribute files in a fixed order. An attribute that is missing or does not parse as a
 * number is no error; the next check decides instead.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <optional>

#include "base/messages.h"
#include "base/strings.h"
#include "platform/file_read.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

// Values of /sys/class/net/<if>/type (linux/if_arp.h) that only tunnels use.
constexpr long kArphrdTunnels[] = {768 /* IPIP */, 769 /* IP6IP6 */, 776 /* SIT */, 778 /* IPGRE */,
                                   823 /* IP6GRE */, 65534 /* NONE: tun, WireGuard */};
constexpr long kIffTun = 0x0001;

std::optional<long> read_number_file(const fs::path& path) {
  // /sys attribute files hold one short line.
  auto bytes = read_regular_file(path, 64, FinalLink::kFollow);
  if (!bytes) return std::nullopt;
  std::string text(trim(*bytes));
  if (text.empty()) return std::nullopt;
  // stol throws when the text holds no number or one too large for long; both end as nothing, just
  // like a missing file.
  try {
    std::size_t used = 0;
    long value = std::stol(text, &used, 0);  // tun_flags is written "0x1001"
    // Text after the number voids it, so "12ab" is not taken for 12.
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> address_text(const sockaddr* addr) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) return std::string(buffer);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer)) return std::string(buffer);
  }
  return std::nullopt;
}

}  // namespace

InterfaceKind classify_interface(const fs::path& class_net, const std::string& name, bool loopback) {
  if (loopback) return InterfaceKind::kLoopback;
  fs::path dir = class_net / name;
  // A readable tun_flags settles the kind without a look at type: 0x1001 & 0x0001 is 1, a tunnel,
  // while 0x1002 & 0x0001 is 0, so kOther.
  if (std::optional<long> flags = read_number_file(dir / "tun_flags")) {
    // A tap device carries Ethernet frames: a VM or a bridge port, not a
    // proxy's tunnel.
    return (*flags & kIffTun) ? InterfaceKind::kTunnel : InterfaceKind::kOther;
  }
  if (std::optional<long> type = read_number_file(dir / "type")) {
    for (long tunnel : kArphrdTunnels) {
      if (*type == tunnel) return InterfaceKind::kTunnel;
    }
  }
  std::error_code ec;
  if (fs::is_directory(dir / "bridge", ec)) return InterfaceKind::kBridge;
  return InterfaceKind::kOther;
}

Result<std::vector<NetInterface>> list_net_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(io_error_text(errno), "getifaddrs");
  }
  std::vector<NetInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    std::optional<std::string> text = address_text(it->ifa_addr);
    // Entries of other address families stop here, before an element is made, so an interface
    // without an IPv4 or IPv6 address is not listed.
    if (!text) continue;
    NetInterface* entry = nullptr;
    for (NetInterface& known : out) {
      if (known.name == it->ifa_name) entry = &known;
    }
    if (entry == nullptr) {
      bool loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(NetInterface{it->ifa_name, classify_interface("/sys/class/net", it->ifa_name, loopback), {}});
      // Taken after the push_back, which may move the elements; the pointer is not used past this
      // iteration.
      entry = &out.back();
    }
    entry->addresses.push_back(*text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qm::platform
