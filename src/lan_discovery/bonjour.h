#pragma once

// mDNS advertising and browsing of "_localsend._tcp.local.": a small
// in-process responder and browser (the RFC 6762/6763 subset of PTR, SRV,
// TXT and A records; announcements at start, answers to queries, a goodbye
// at stop), so no system daemon is needed.
//
// The instance is "<label>-<first 8 of the fingerprint>", the label being
// the alias with "." and "\" replaced by "_" ("Quenmoor" when blank), cut
// on a character boundary so the whole stays within a 63-byte DNS label;
// the host is "quenmoor-<fp8>.local."; TXT holds exactly fp, alias, type,
// proto=https and v=2, each string cut to 255 bytes on a character
// boundary. A resolved instance of another device (an "fp" other than ours
// and an IPv4 address) becomes a DeviceReport.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lan_base/interfaces.h"
#include "lan_base/lan_error.h"
#include "lan_base/records.h"
#include "lan_base/timings.h"
#include "lan_discovery/discovery.h"

namespace qm::lan {

inline constexpr std::string_view kServiceType = "_localsend._tcp.local.";

struct BonjourParams {
  std::string alias;
  DeviceType device_type = DeviceType::kDesktop;
  std::string fingerprint;
  std::uint16_t port = 0;
};

// The names of a registration (pure; tests read them).
struct BonjourNames {
  std::string instance;  // "<label>-<fp8>"
  std::string host;      // "quenmoor-<fp8>.local."
  std::vector<std::string> txt;
};
std::string mdns_label(std::string_view alias);
BonjourNames bonjour_names(const BonjourParams& params);

// A running registration with its browser.
class BonjourRegistration {
 public:
  virtual ~BonjourRegistration() = default;
  // Says goodbye and stops answering and browsing; waits for the end.
  virtual void stop() = 0;
};

using BonjourStarter = std::function<LanResult<std::unique_ptr<BonjourRegistration>>(
    boost::asio::io_context&, const BonjourParams&, DeviceReporter, const InterfaceLister&, const LanTimings&)>;

// The in-process responder. Errors: kIo when the mDNS socket cannot be set up.
LanResult<std::unique_ptr<BonjourRegistration>> start_bonjour(boost::asio::io_context& io, const BonjourParams& params,
                                                              DeviceReporter report, const InterfaceLister& lister,
                                                              const LanTimings& timings);

}  // namespace qm::lan
