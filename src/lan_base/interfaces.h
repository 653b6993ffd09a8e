#pragma once

// Which local IPv4 addresses lie on a real local network: what discovery
// joins and announces on, what mDNS advertises and whose /24 the scan
// probes. Virtual adapters (platform::is_virtual_interface: loopback,
// tunnel, VPN, container and virtual-machine devices, the same rule as the
// LAN addresses the settings page shows) and every address outside the
// private IPv4 ranges are left out.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_base/lan_error.h"
#include "platform/net_interfaces.h"

namespace qm::lan {

struct LocalInterface {
  std::string name;
  std::string ip;  // IPv4 dotted
  bool operator==(const LocalInterface&) const = default;
};

// The usable entries of `adapters`, in their order, one per address.
std::vector<LocalInterface> usable_lan_interfaces(const std::vector<platform::NetInterface>& adapters);

// The system's adapters filtered as above. Errors: kIo when the list cannot
// be read (callers treat it as an empty list).
LanResult<std::vector<LocalInterface>> list_lan_interfaces();

// The seam discovery, mDNS and the scan read interfaces through.
using InterfaceLister = std::function<LanResult<std::vector<LocalInterface>>()>;

// The list, or an empty one on error.
std::vector<LocalInterface> interfaces_or_none(const InterfaceLister& lister);

}  // namespace qm::lan
