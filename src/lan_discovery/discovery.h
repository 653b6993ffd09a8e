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
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lan_base/device_table.h"
#include "lan_base/interfaces.h"
#include "lan_base/lan_error.h"
#include "lan_base/records.h"
#include "lan_base/timings.h"

namespace qm::lan {

inline constexpr const char* kMulticastGroup = "224.0.0.167";
inline constexpr std::uint16_t kMulticastPort = 53317;

using DeviceReporter = std::function<void(DeviceReport)>;

// Sends `bytes` to `group` once out of each interface (IP_MULTICAST_IF set
// to its address), or once by the default route when the list is empty;
// `failed` hears of each interface whose send failed. Multicast discovery
// and mDNS both send this way.
void send_multicast(boost::asio::ip::udp::socket& socket, const std::vector<boost::asio::ip::address_v4>& interfaces,
                    const boost::asio::ip::udp::endpoint& group, std::string_view bytes,
                    const std::function<void(const boost::asio::ip::address_v4&, const boost::system::error_code&)>&
                        failed = {});

// Opens `socket` on 0.0.0.0:`port` with address reuse (so another listener
// of the same port can share it), joins `group` on the address of every
// usable interface (a failed join is logged and skipped; when none succeeds,
// once on the default interface) and turns multicast loopback on. Answers the
// usable interface addresses. Errors: kIo when the socket cannot be set up.
LanResult<std::vector<boost::asio::ip::address_v4>> listen_on_group(boost::asio::ip::udp::socket& socket,
                                                                   std::uint16_t port,
                                                                   const boost::asio::ip::address_v4& group,
                                                                   const InterfaceLister& lister);

// Receives datagrams of up to `buffer_size` bytes on `socket` and hands each
// to `handle`, until the socket is closed or the wait is cancelled; receive
// errors are skipped.
boost::asio::awaitable<void> receive_datagrams(
    boost::asio::ip::udp::socket& socket, std::size_t buffer_size,
    std::function<void(std::string_view, const boost::asio::ip::udp::endpoint&)> handle);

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
