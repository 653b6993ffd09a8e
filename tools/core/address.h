#pragma once

// Target addresses and the loopback rule. The stand-in never opens a
// connection to anything but this machine's loopback: 127.0.0.0/8, ::1 (and
// its IPv4-mapped form) and the name "localhost". No other name is ever
// resolved, so not even a DNS query leaves the machine.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::core {

struct HostPort {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; without a port `default_port` is used when given.
Result<HostPort> parse_host_port(std::string_view text, std::optional<std::uint16_t> default_port = {});

// "host:port" with brackets around an IPv6 literal.
std::string format_host_port(std::string_view host, std::uint16_t port);

bool is_loopback(const boost::asio::ip::address& address);

// The loopback address that `host` names, or nothing when it names anything
// else (a routable literal, or any name but "localhost").
std::optional<boost::asio::ip::address> loopback_address(std::string_view host);

// A decimal port 1-65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// %XX decoding of one path segment; a bad escape fails.
Result<std::string> percent_decode(std::string_view text);

}  // namespace qm::core
