#include "address.h"

#include <charconv>

#include "base/percent.h"

namespace qm::core {

namespace net = boost::asio;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<HostPort> parse_host_port(std::string_view text, std::optional<std::uint16_t> default_port) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("address.invalid", std::string(text));
    out.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon) {
      // Several colons without brackets: an IPv6 literal without a port.
      out.host = std::string(text);
    } else if (colon == std::string_view::npos) {
      out.host = std::string(text);
    } else {
      out.host = std::string(text.substr(0, colon));
      rest = text.substr(colon);
    }
  }
  if (out.host.empty()) return fail("address.invalid", std::string(text));
  if (rest.empty()) {
    if (!default_port) return fail("address.noPort", std::string(text));
    out.port = *default_port;
    return out;
  }
  if (rest.front() != ':') return fail("address.invalid", std::string(text));
  auto port = parse_port(rest.substr(1));
  if (!port) return fail("address.badPort", std::string(text));
  out.port = *port;
  return out;
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

bool is_loopback(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return false;
}

std::optional<net::ip::address> loopback_address(std::string_view host) {
  if (host == "localhost" || host == "localhost.") return net::ip::make_address_v4("127.0.0.1");
  boost::system::error_code ec;
  auto address = net::ip::make_address(std::string(host), ec);
  if (ec || !is_loopback(address)) return std::nullopt;
  return address;
}

Result<std::string> percent_decode(std::string_view text) {
  std::optional<std::string> decoded = qm::percent_decode_strict(text);
  if (!decoded) return fail("path.badEscape", std::string(text));
  return std::move(*decoded);
}

}  // namespace qm::core
