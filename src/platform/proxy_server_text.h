#pragma once

// The ProxyServer text of the Internet Settings values and the per-protocol
// addresses the desktop stores keep: "host:port" for one address, or
// "http=h:p;https=h:p;socks=h:p" with the protocols that have a host.
// IPv6 hosts are written "[::1]:p". Shared by the GNOME and KDE stores.

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::platform {

// The protocols the desktops keep a host and port for, in the order a
// per-protocol ProxyServer text lists them.
enum ProxyProtocol { kHttpProxy, kHttpsProxy, kSocksProxy, kProxyProtocolCount };
inline constexpr std::array<const char*, kProxyProtocolCount> kProxyProtocolNames = {"http", "https", "socks"};
inline constexpr std::array<int, kProxyProtocolCount> kDefaultProxyPorts = {80, 80, 1080};

struct ProxyEndpoint {
  std::string host;  // empty: the protocol has no proxy
  int port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};
using ProxyEndpoints = std::array<ProxyEndpoint, kProxyProtocolCount>;

// What a single "host:port" stands for on a desktop: GNOME's http and https
// hosts, or (KDE, where the client's own value fills every protocol) http,
// https and socks.
enum class SingleAddress { kHttpAndHttps, kEveryProtocol };

// "host:port", "[v6]:port"
std::string format_proxy_endpoint(const ProxyEndpoint& endpoint);
// "host", "host:port" or "[v6]:port" (port 0-65535); a missing port is
// `default_port`. EINVAL's text for a bad port, an unclosed "[" or no host.
Result<ProxyEndpoint> parse_proxy_endpoint(std::string_view text, int default_port);

// The single form when `single` says the endpoints are one address (http
// equal to https, socks empty or, for kEveryProtocol, equal too), else the
// per-protocol form; empty when no protocol has a host.
std::string compose_proxy_server(const ProxyEndpoints& endpoints, SingleAddress single);
// The reverse: a text without "=" is one address for the protocols `single`
// names; "scheme=address" pieces set their protocol (other schemes than
// http, https and socks are ignored). EINVAL's text for a bad address or a
// mix of the two forms.
Result<ProxyEndpoints> parse_proxy_server(std::string_view text, SingleAddress single);

}  // namespace qm::platform
