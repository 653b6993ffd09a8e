/*
 * Turns local interfaces into the list of addresses to scan, and typed text into one endpoint.
 * Neither function touches the network or resolves names: Asio parses literal addresses only, and
 * what it rejects is skipped in the scan list or refused as manual input.
 */
#include "lan_discovery/scan_addresses.h"

#include <boost/asio/ip/address.hpp>

#include "base/strings.h"
#include "lan_base/records.h"

namespace qm::lan {

namespace asio = boost::asio;

std::vector<Endpoint> list_scan_candidates(const std::vector<LocalInterface>& interfaces, std::uint16_t port) {
  std::vector<Endpoint> out;
  for (const LocalInterface& entry : interfaces) {
    boost::system::error_code ec;
    asio::ip::address_v4 address = asio::ip::make_address_v4(entry.ip, ec);
    // An entry that is not an IPv4 literal, such as an IPv6 address, adds no candidates.
    if (ec) continue;
    asio::ip::address_v4::bytes_type bytes = address.to_bytes();
    for (int host = 1; host <= 254; ++host) {
      if (host == bytes[3]) continue;
      asio::ip::address_v4::bytes_type candidate = bytes;
      candidate[3] = static_cast<unsigned char>(host);
      out.push_back(Endpoint{asio::ip::address_v4(candidate).to_string(), port});
    }
  }
  return out;
}

std::optional<Endpoint> parse_manual_address(std::string_view text) {
  text = trim(text);
  boost::system::error_code ec;
  std::string host;
  std::uint16_t port = kDefaultPort;
  auto parse_port = [](std::string_view digits) -> std::optional<std::uint16_t> {
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow before the
    // range check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  if (text.starts_with("[")) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[fe80::1]:6000", close is 8: the host is the 7 characters from index 1, and the port
    // starts at index 10. Brackets without a port are refused.
    host = std::string(text.substr(1, close - 1));
    std::optional<std::uint16_t> p = parse_port(text.substr(close + 2));
    if (!p) return std::nullopt;
    port = *p;
    asio::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon means IPv4 with a port. Two or more, as in "::1", fall through to the bare
    // address below.
    host = std::string(text.substr(0, colon));
    std::optional<std::uint16_t> p = parse_port(text.substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
    asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
  } else {
    host = std::string(text);
    asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
  }
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (address.is_unspecified()) return Endpoint{"127.0.0.1", port};
  return Endpoint{address.to_string(), port};
}

}  // namespace qm::lan
