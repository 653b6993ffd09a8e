#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/file_read.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace qm::platform {

Result<bool> tcp_accepts(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    length = sizeof *v6;
  } else {
    return fail(keys::kAddressInvalid, address.ip);
  }
  UniqueFd socket_fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return fail(system_error(errno, keys::kCommandFailed, "socket"));
  if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // The deadline is for the whole attempt; a signal only shortens it.
  pollfd p{socket_fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return false;
  return error == 0;
}

std::optional<PortRange> ports_below_ephemeral(std::string_view ip_local_port_range) {
  unsigned low = 0;
  unsigned high = 0;
  std::string text(ip_local_port_range);
  if (std::sscanf(text.c_str(), "%u %u", &low, &high) != 2 || low > high || high > 65535) return std::nullopt;
  if (low < kLowestDrawnPort + kFewestDrawnPorts) return std::nullopt;
  return PortRange{kLowestDrawnPort, static_cast<std::uint16_t>(low - 1)};
}

namespace {

// A listening socket on 127.0.0.1:`port` (0: the system picks one).
std::expected<UniqueFd, int> listen_on_loopback(std::uint16_t port) {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.get(), 1) != 0) {
    return std::unexpected(errno);
  }
  return socket_fd;
}

// Read with plain calls: a process out of descriptors only loses the drawn
// range, and the reservation then reports its own EMFILE.
std::optional<PortRange> read_drawable_ports() {
  UniqueFd file(::open("/proc/sys/net/ipv4/ip_local_port_range", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  Result<std::string> text = read_at_most(file.get(), 64);
  return text ? ports_below_ephemeral(*text) : std::nullopt;
}

// Read once: a probe session reserves hundreds of ports in a row, and the
// system's range does not move while we run.
std::optional<PortRange> drawable_ports() {
  static const std::optional<PortRange> range = read_drawable_ports();
  return range;
}

}  // namespace

std::expected<LoopbackReservation, ReservationFailure> reserve_loopback_port() {
  // A reserved port is usually handed to another process, which binds it a
  // moment after we let go. Ports the system picks come from its ephemeral
  // range, which it also gives to every outgoing connection meanwhile; a
  // port drawn below that range can only be taken by a program that asks
  // for it by number.
  if (std::optional<PortRange> range = drawable_ports()) {
    const std::uint64_t span = range->last - range->first + 1u;
    for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
      auto port = static_cast<std::uint16_t>(range->first + random_u64() % span);
      auto listener = listen_on_loopback(port);
      if (listener) return LoopbackReservation{std::move(*listener), port};
      if (listener.error() != EADDRINUSE && listener.error() != EACCES) {
        return std::unexpected(ReservationFailure{false, listener.error()});
      }
    }
  }
  auto listener = listen_on_loopback(0);
  if (!listener) return std::unexpected(ReservationFailure{false, listener.error()});
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected(ReservationFailure{true, errno});
  }
  return LoopbackReservation{std::move(*listener), ntohs(bound.sin_port)};
}

Result<std::uint16_t> pick_free_loopback_port() {
  auto reserved = reserve_loopback_port();
  if (!reserved) return fail(reserved.error().reading_address ? kPortAddressUnreadable : kPortBindFailed, io_error_text(reserved.error().error));
  return reserved->port;
}

}  // namespace qm::platform
