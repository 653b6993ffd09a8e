#pragma once
// The addresses a scan asks and the one a user types: plain text and
// address arithmetic, apart from the scan's sockets.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lan_base/device_table.h"
#include "lan_base/interfaces.h"

namespace qm::lan {

// Hosts 1 to 254 of each interface's /24 (its own address left out), in
// interface order, all on `port`. Interfaces in one /24 repeat it.
std::vector<Endpoint> list_scan_candidates(const std::vector<LocalInterface>& interfaces, std::uint16_t port);

// "192.168.1.40", "192.168.1.40:6000", "[fe80::1]:6000", "::1", white space
// around allowed; host names are refused (nothing). An unspecified address
// becomes 127.0.0.1. A bare address takes port 53317.
std::optional<Endpoint> parse_manual_address(std::string_view text);

}  // namespace qm::lan
