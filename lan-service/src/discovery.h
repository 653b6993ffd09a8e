#pragma once

// Multicast discovery, LocalSend v2 style: this device's DeviceInfo as a
// MulticastAnnounce (announce true) to 224.0.0.167:53317 at start and then
// every announcement period, on every usable interface; an announcement of
// another device is reported and answered with one datagram (announce
// false) straight back to its source address and port.
//
// Everything goes through the one listening socket (bound 0.0.0.0:53317,
// joined per interface address, IP_MULTICAST_IF set per announcement), so
// the replies of peers to our announcements' source port reach us.
//
// Thread rules: start and stop from any thread but the io_context's; the
// socket lives on its own strand.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lan-service/device_table.h"
#include "lan-service/interfaces.h"
#include "lan-service/lan_error.h"
#include "lan-service/records.h"
#include "lan-service/timings.h"

namespace qm::lan {

inline constexpr const char* kMulticastGroup = "224.0.0.167";
inline constexpr std::uint16_t kMulticastPort = 53317;

using DeviceReporter = std::function<void(DeviceReport)>;

class MulticastDiscovery {
 public:
  // Errors: kIo when the listening socket cannot be set up.
  static LanResult<std::unique_ptr<MulticastDiscovery>> start(boost::asio::io_context& io, const DeviceInfo& info,
                                                              DeviceReporter report, const InterfaceLister& lister,
                                                              LanTimings timings);
  ~MulticastDiscovery();

  // One announcement now (a refresh asked for by the user).
  void announce_now();
  // Ends the loop and closes the socket; waits for both.
  void stop();

  struct Impl;

 private:
  explicit MulticastDiscovery(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::lan
