#pragma once

// Finding peers by address: the /24 scan of every usable interface, the
// probe of one address (a quick TCP check, then GET the v2 info route), and
// the address a user types for a manual add.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lan_base/device_table.h"
#include "lan_base/interfaces.h"
#include "lan_base/lan_error.h"
#include "lan_base/records.h"
#include "lan_base/timings.h"
#include "lan_base/tls.h"
#include "lan_discovery/scan_addresses.h"

namespace qm::lan {

inline constexpr std::size_t kScanParallel = 64;
inline constexpr std::string_view kInfoPath = "/api/localsend/v2/info";

// What asking a peer for its DeviceInfo needs.
struct ProbeContext {
  bool tls = true;  // our own protocol decides the scheme
  const DeviceIdentity* identity = nullptr;
  LanTimings timings;
};

struct ProbeAnswer {
  DeviceInfo info;  // fingerprint: the presented certificate's over TLS
  Endpoint address;
};

// GET the info route of `address` within the probe deadline. Errors: kHttp
// for a failed exchange or an answer that is not a DeviceInfo; kConfig when
// the TLS set-up cannot be built.
boost::asio::awaitable<LanResult<ProbeAnswer>> ask_device_info(Endpoint address, ProbeContext context);

// True when a TCP connection to `address` opens within `timeout`.
boost::asio::awaitable<bool> tcp_reachable(Endpoint address, std::chrono::milliseconds timeout);

}  // namespace qm::lan
