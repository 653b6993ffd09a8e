/*
 * Holds the shared multicast socket helpers and the JSON-based discovery built on them.
 * MulticastDiscovery::start opens the socket, prepares both outgoing texts once, then posts the
 * first announcement and starts a receive loop and a periodic announce loop. Each datagram from
 * another device is reported, and answered if it asks for an answer. Once the loops are started
 * the socket is used on one strand, and public calls reach it by posting there. Posted work holds
 * the shared Impl, so it can outlast the MulticastDiscovery object.
 */
#include "lan_discovery/discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "lan_base/coroutine_group.h"

namespace qm::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

void send_multicast(udp::socket& socket, const std::vector<asio::ip::address_v4>& interfaces,
                    const udp::endpoint& group, std::string_view bytes,
                    const std::function<void(const asio::ip::address_v4&, const error_code&)>& failed) {
  error_code ec;
  // With no interface list the system picks the route, and an error on this path does not reach
  // `failed`.
  if (interfaces.empty()) {
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), group, 0, ec);
    return;
  }
  for (const asio::ip::address_v4& address : interfaces) {
    // The outgoing interface is a setting of the socket and stays in force until changed, so each
    // send must directly follow its own set_option, and two callers must not interleave. Each call
    // also overwrites ec, so a failure on one interface does not stop the next.
    socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (!ec) socket.send_to(asio::buffer(bytes.data(), bytes.size()), group, 0, ec);
    if (ec && failed) failed(address, ec);
  }
}

LanResult<std::vector<asio::ip::address_v4>> listen_on_group(udp::socket& socket, std::uint16_t port,
                                                             const asio::ip::address_v4& group,
                                                             const InterfaceLister& lister) {
  error_code ec;
  socket.open(udp::v4(), ec);
  // Has to come before bind, which would otherwise fail when another listener already holds the
  // port. Each step runs only if the ones before it succeeded, so ec keeps the first error.
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return lan_fail(LanErrorKind::kIo, ec.message());
  std::vector<asio::ip::address_v4> interfaces;
  std::size_t joined = 0;
  for (const LocalInterface& entry : interfaces_or_none(lister)) {
    error_code bad;
    asio::ip::address_v4 address = asio::ip::make_address_v4(entry.ip, bad);
    // An entry whose text is not an IPv4 address is left out of both the joins and the result.
    if (bad) continue;
    // Added before the join is tried, so an interface that cannot join is still used for sending.
    interfaces.push_back(address);
    error_code join;
    socket.set_option(asio::ip::multicast::join_group(group, address), join);
    if (join) {
      spdlog::debug("lan_service::discovery: interface {} could not join the multicast group: {}", entry.ip, join.message());
    } else {
      ++joined;
    }
  }
  // Without any membership the socket would receive no group traffic, so the system's default
  // interface is tried. Failure here is not an error, and the caller may get an empty list with
  // success.
  if (joined == 0) {
    error_code ignored;
    socket.set_option(asio::ip::multicast::join_group(group), ignored);
  }
  // Lets other listeners on this machine hear us. It also returns our own datagrams, so callers
  // must recognise and drop them.
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return lan_fail(LanErrorKind::kIo, ec.message());
  return interfaces;
}

asio::awaitable<void> receive_datagrams(udp::socket& socket, std::size_t buffer_size,
                                        std::function<void(std::string_view, const udp::endpoint&)> handle) {
  // Lives in the coroutine frame and is reused for each datagram, so the view given to handle is
  // valid only during that call. The socket is held by reference and must outlive the coroutine.
  std::string buffer(buffer_size, '\0');
  while (true) {
    udp::endpoint source;
    // as_tuple delivers errors as values, so a failed receive does not throw out of the loop.
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), source, asio::as_tuple(asio::use_awaitable));
    // The is_open test also catches a close that surfaces as another error, or a datagram that
    // completed just before the close.
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (!ec) handle(std::string_view(buffer.data(), n), source);
  }
}

// strand is declared before socket, which is constructed from it.
struct MulticastDiscovery::Impl {
  Impl(asio::io_context& context, DeviceReporter reporter, LanTimings t)
      : io(context), strand(asio::make_strand(context)), socket(strand), tasks(context), report(std::move(reporter)),
        timings(t) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;
  CoroutineGroup tasks;
  DeviceReporter report;
  LanTimings timings;
  std::vector<asio::ip::address_v4> interfaces;
  // This and the two texts below are written once in start(), before any work is posted, and are
  // read on the strand afterwards.
  std::string own_fingerprint;
  std::string announcement;  // announce true
  std::string reply;         // announce false

  // On the strand.
  void send_announcement() {
    if (announcement.empty()) return;
    udp::endpoint group(asio::ip::make_address_v4(kMulticastGroup), kMulticastPort);
    send_multicast(socket, interfaces, group, announcement, [](const asio::ip::address_v4& address, const error_code& ec) {
      spdlog::debug("lan_service::discovery: multicast send on interface {} failed: {}", address.to_string(), ec.message());
    });
  }

  void handle(std::string_view datagram, const udp::endpoint& source) {
    ReadResult<MulticastAnnounce> read = read_multicast_announce(datagram);
    if (!read) return;
    MulticastAnnounce& announce = *read.value;
    if (announce.info.fingerprint == own_fingerprint) return;  // our own, back through loopback
    asio::ip::address address = source.address();
    // The address comes from the datagram's source, while the port is the announced one, or
    // kDefaultPort when none is given. The source port matters only for the reply.
    std::uint16_t port = announce.info.port.value_or(kDefaultPort);
    if (report) report(DeviceReport{announce.info, Endpoint{address.to_string(), port}});
    // Replies carry announce false, which ends the exchange: A announces, B reports A and replies,
    // A reports B and stays silent. Answering every datagram would have two devices replying to
    // each other without end.
    if (announce.announce && !reply.empty()) {
      error_code ignored;
      socket.send_to(asio::buffer(reply), source, 0, ignored);
    }
  }

  asio::awaitable<void> receive_loop() {
    // 65536 bytes exceeds the largest UDP payload, so no datagram is cut short.
    co_await receive_datagrams(socket, 65536, [this](std::string_view datagram, const udp::endpoint& source) {
      handle(datagram, source);
    });
  }

  asio::awaitable<void> announce_loop() {
    asio::steady_timer timer(strand);
    while (true) {
      // Waits before sending, because start() has already posted the first announcement.
      timer.expires_after(timings.announce_period);
      co_await timer.async_wait(asio::use_awaitable);  // throws when cancelled
      send_announcement();
    }
  }
};

LanResult<std::unique_ptr<MulticastDiscovery>> MulticastDiscovery::start(asio::io_context& io, const DeviceInfo& info,
                                                                         DeviceReporter report,
                                                                         const InterfaceLister& lister,
                                                                         LanTimings timings) {
  auto impl = std::make_shared<Impl>(io, std::move(report), timings);
  // A failure returns here, before anything has been posted or spawned.
  ASSIGN_OR_RETURN(impl->interfaces,
                   listen_on_group(impl->socket, kMulticastPort, asio::ip::make_address_v4(kMulticastGroup), lister));
  if (impl->interfaces.empty()) {
    spdlog::warn("lan_service::discovery: no usable network interface; multicast discovery may not work, add devices by address instead");
  } else {
    std::string list;
    for (const auto& a : impl->interfaces) list += (list.empty() ? "" : ", ") + a.to_string();
    spdlog::info("lan_service::discovery: multicast discovery on interfaces [{}]", list);
  }
  impl->own_fingerprint = info.fingerprint;
  // Serialised once, so later changes to the caller's DeviceInfo do not show in announcements or
  // replies.
  impl->announcement = write_json(MulticastAnnounce{info, true});
  impl->reply = write_json(MulticastAnnounce{info, false});
  // Posted rather than called, since the io_context may already be running on other threads.
  asio::post(impl->strand, [impl] { impl->send_announcement(); });
  // Both loops run on the socket's strand, as does every send.
  impl->tasks.spawn([impl]() { return impl->receive_loop(); }, impl->strand);
  impl->tasks.spawn([impl]() { return impl->announce_loop(); }, impl->strand);
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<MulticastDiscovery>(new MulticastDiscovery(impl));
}

MulticastDiscovery::~MulticastDiscovery() { stop(); }

void MulticastDiscovery::announce_now() {
  // The lambda captures this copy instead of this, so the request stays valid if the object is
  // destroyed before it runs.
  std::shared_ptr<Impl> impl = impl_;
  asio::post(impl->strand, [impl] {
    // A request that runs after stop() finds the socket closed and sends nothing.
    if (impl->socket.is_open()) impl->send_announcement();
  });
}

// The destructor calls this again after an explicit stop(); closing a socket that is already
// closed does no harm.
void MulticastDiscovery::stop() {
  std::shared_ptr<Impl> impl = impl_;
  // Closing on the strand wakes the receive loop; the group cancels the rest.
  asio::post(impl->strand, [impl] {
    error_code ignored;
    impl->socket.close(ignored);
  });
  impl->tasks.stop();
}

}  // namespace qm::lan
