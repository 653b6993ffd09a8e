#pragma once

// The headless page server's port as the environment gives it
// ("QUENMOOR_BRIDGE_PORT"). Read strictly: a value that is not a port
// number stops the start with a message saying so, instead of being read
// as some other port ("70000" was 4464, "-1" 65535, "80x" 80).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kBridgePortVariable = "QUENMOOR_BRIDGE_PORT";

// 0 (a free port) when `value` is null or empty; the port for decimal
// digits alone from 1 to 65535. Otherwise the line to print before the
// client ends, naming the variable, the value (cut short, escaped) and what
// it must be.
std::expected<std::uint16_t, std::string> bridge_port_from(const char* value);

}  // namespace qm
