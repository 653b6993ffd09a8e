/*
 * Converts between one line of proxy text and an array of endpoints indexed by protocol. Both
 * directions handle each address through the same pair of endpoint functions, and an empty host
 * marks a protocol without a proxy. SingleAddress tells the parser whether a bare address fills
 * socks too, and the composer whether an equal socks endpoint still allows the bare form.
 */
#include "platform/proxy_server_text.h"

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/messages.h"
#include "base/strings.h"

namespace qm::platform {

std::string format_proxy_endpoint(const ProxyEndpoint& e) {
  // Brackets keep the port separable from the host's own colons: ::1 with port 80 becomes
  // [::1]:80.
  bool v6 = e.host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", e.host, e.port) : fmt::format("{}:{}", e.host, e.port);
}

Result<ProxyEndpoint> parse_proxy_endpoint(std::string_view text, int default_port) {
  text = trim(text);
  // Text without brackets or a colon keeps these values: all of it is the host, with the default
  // port.
  ProxyEndpoint e{std::string(text), default_port};
  std::string_view port_text;
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(keys::kSystemProxySettingsInvalid, "unclosed [ in proxy address");
    e.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail(keys::kSystemProxySettingsInvalid, "text after ] in proxy address");
    if (!rest.empty()) port_text = rest.substr(1);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    e.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // An empty port keeps the default, so "host:" gives the same result as "host".
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), e.port);
    // from_chars stops at the first character that is no digit, so "80x" yields 80 without an
    // error; comparing `end` catches the leftover.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || e.port < 0 || e.port > 65535) {
      return fail(keys::kSystemProxySettingsInvalid, "bad port in proxy address");
    }
  }
  if (e.host.empty()) return fail(keys::kSystemProxySettingsInvalid, "proxy address without a host");
  return e;
}

std::string compose_proxy_server(const ProxyEndpoints& eps, SingleAddress single) {
  const ProxyEndpoint& http = eps[kHttpProxy];
  bool socks_fits = eps[kSocksProxy].host.empty() || (single == SingleAddress::kEveryProtocol && eps[kSocksProxy] == http);
  if (!http.host.empty() && http == eps[kHttpsProxy] && socks_fits) return format_proxy_endpoint(http);
  std::string out;
  for (int p = 0; p < kProxyProtocolCount; ++p) {
    if (eps[p].host.empty()) continue;
    if (!out.empty()) out += ';';
    out += fmt::format("{}={}", kProxyProtocolNames[p], format_proxy_endpoint(eps[p]));
  }
  return out;
}

Result<ProxyEndpoints> parse_proxy_server(std::string_view text, SingleAddress single) {
  ProxyEndpoints eps;
  if (trim(text).empty()) return eps;
  if (text.find('=') == std::string_view::npos) {
    // One address for every protocol, as Windows reads it.
    ASSIGN_OR_RETURN(eps[kHttpProxy], parse_proxy_endpoint(text, kDefaultProxyPorts[kHttpProxy]));
    eps[kHttpsProxy] = eps[kHttpProxy];
    if (single == SingleAddress::kEveryProtocol) eps[kSocksProxy] = eps[kHttpProxy];
    return eps;
  }
  for (const std::string& piece : split(text, ';')) {
    std::size_t eq = piece.find('=');
    // Blank pieces are passed over before the test for a missing "=", so a trailing ";" is
    // accepted while "http=a:1;b:2" is refused as mixed.
    if (trim(piece).empty()) continue;
    if (eq == std::string::npos) return fail(keys::kSystemProxySettingsInvalid, "mixed proxy address forms");
    std::string_view scheme = trim(std::string_view(piece).substr(0, eq));
    for (int p = 0; p < kProxyProtocolCount; ++p) {
      // The match is case-sensitive. An address under an unknown scheme is never parsed, so it
      // cannot cause an error, and a repeated scheme overwrites the earlier one.
      if (scheme != kProxyProtocolNames[p]) continue;
      ASSIGN_OR_RETURN(eps[p], parse_proxy_endpoint(std::string_view(piece).substr(eq + 1), kDefaultProxyPorts[p]));
    }
  }
  return eps;
}

}  // namespace qm::platform
