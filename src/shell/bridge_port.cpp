/*
 * Turns a setting's text into a port number or a refusal message, which it returns and does not
 * print itself.
 */
#include "shell/bridge_port.h"

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace qm {

namespace {

constexpr std::size_t kShownValueLimit = 40;

}  // namespace

std::expected<std::uint16_t, std::string> bridge_port_from(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  std::optional<std::uint64_t> port = parse_decimal(value, 65535);
  // A typed "0" parses but is refused, since 0 as a result already means a free port.
  if (port && *port >= 1) return static_cast<std::uint16_t>(*port);
  return std::unexpected(fmt::format("quenmoor: {} is \"{}\", which is not a port number from 1 to 65535; "
                                     "set a port in that range, or unset it for a free port",
                                     kBridgePortVariable, excerpt(value, kShownValueLimit)));
}

}  // namespace qm
