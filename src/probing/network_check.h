#pragma once

// The network diagnosis: in one call, whether this machine reaches the
// internet directly and with which address (general and IPv6-only trace),
// whether traffic through the client's own local proxy does and with which
// exit address, whether names resolve, whether the local proxy port accepts
// connections, and whether the desktop's proxy settings are what the
// connection mode expects. Nothing is changed.
//
// The connection fields the answer depends on are read twice from the
// published view, before and after the checks, and an answer is given only
// when both copies agree, so it never mixes two connection states.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "net/endpoints.h"
#include "platform/host_lookup.h"
#include "platform/internet_settings.h"

namespace qm::probing {

inline constexpr std::chrono::seconds kTraceTimeout{5};
inline constexpr std::chrono::seconds kDnsCheckTimeout{4};
inline constexpr std::chrono::milliseconds kDnsCheckStep{40};
inline constexpr std::chrono::milliseconds kProxyPortCheck{300};
// Only tells a stuck branch from a working one: each ends within its own
// limit above.
inline constexpr std::chrono::seconds kNetworkCheckBackstop{30};

struct NetworkCheckSnapshot {
  ConnectionMode mode = ConnectionMode::kSystem;
  std::optional<ControllerAccess> controller;
  std::uint16_t proxy_port = 0;
  bool tun_ipv6 = false;
  ConnectionState state = ConnectionState::kIdle;
  bool proxy_backup_present = false;
  // Where the desktop's proxy values are; not compared.
  std::shared_ptr<platform::InternetSettings> internet_settings;

  bool same_as(const NetworkCheckSnapshot& other) const;
};

// Reads the published view. Errors: "native.connectionStateBusy" when the
// record is poisoned, or the state is between two settled states.
Result<NetworkCheckSnapshot> read_connection_state_nowait(const PublishedConnection& connection);

struct TraceIpResult {
  bool ok = false;
  std::string ip;
};

// GET `url` directly, or through the local proxy at `proxy_port`; 5 s in
// all, no redirects, a body of at most 64 KiB. Every failure is the failed
// result. `stop` aborts the request.
TraceIpResult fetch_trace_ip(const std::string& url, std::optional<std::uint16_t> proxy_port,
                             const std::string& ca_file, std::stop_token stop = {});

// True as soon as one of the names resolves; false when all fail or 4 s
// pass. The look-ups run on `lookups`, so a hanging resolver ties up only
// that pool's threads.
bool check_dns_resolution(platform::HostLookupPool& lookups, const std::array<std::string, 3>& names);

// The desktop's proxy is ours: enabled, server exactly "127.0.0.1:<port>",
// no automatic configuration. Errors: the store's text when it cannot be
// opened.
Result<bool> read_system_proxy_status(platform::InternetSettings* settings, std::uint16_t port);

// What the system proxy status read gave: not read, the answer, or its
// error text.
using ProxyStatus = std::variant<std::monostate, bool, std::string>;

struct NetworkCheckRepair {
  std::string connection;    // "ok", "problem", "off"
  std::string system_proxy;  // "ok", "problem", "off", "unknown"
  std::optional<std::string> system_proxy_error;
  Json to_json() const;
  bool operator==(const NetworkCheckRepair&) const = default;
};

// The repair part from what was found; pure.
NetworkCheckRepair judge_repair(ConnectionState state, bool system_mode, bool port_ok, const ProxyStatus& status,
                                bool proxy_backup_present);

// The port probe and the proxy settings read for the repair part. Blocks.
NetworkCheckRepair network_check_blocking(const NetworkCheckSnapshot& snapshot);

// The whole check, its independent parts run on `pool` (the runtime's
// network pool; the calling thread helps). Errors:
// "native.connectionStateBusy", "native.networkChangedRecheckExit",
// "native.commandFailed" when a part is still running after the backstop.
// Blocks for at most about 5 s. REQUIRES: `lookups` outlives the pool's
// join.
Result<Json> network_check(const PublishedConnection& connection, const Endpoints& endpoints, platform::HostLookupPool& lookups,
                           boost::asio::thread_pool& pool, std::stop_token stop = {});

}  // namespace qm::probing
