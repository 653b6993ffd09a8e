#pragma once

// Small TCP helpers for loopback readiness checks and port reservation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// An IPv4 or IPv6 literal and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// One connection attempt that gives up after `timeout`; a connection made is
// closed at once. True when the peer accepted. Errors only for an address
// that is not an IP literal or a socket the system refuses to make.
Result<bool> tcp_accepts(const SocketAddress& address, std::chrono::milliseconds timeout);

// A listener on 127.0.0.1 at a port the system picked: the port stays taken
// while the descriptor is open.
struct LoopbackReservation {
  UniqueFd listener;
  std::uint16_t port = 0;
};

struct ReservationFailure {
  bool reading_address = false;  // the listener was made; its port could not be read
  int error = 0;                 // errno (EMFILE: this process is out of descriptors)
};

// Binds and listens on 127.0.0.1 at a free port drawn below the system's
// ephemeral range (see ports_below_ephemeral), or at one the system picks
// when that range leaves no room or no drawn port is free.
std::expected<LoopbackReservation, ReservationFailure> reserve_loopback_port();

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
inline constexpr std::uint16_t kLowestDrawnPort = 10000;
inline constexpr std::uint16_t kFewestDrawnPorts = 1000;
inline constexpr int kDrawAttempts = 32;

// The ports to draw from, given the text of
// /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999"): from
// kLowestDrawnPort up to just below the ephemeral range, or nothing when
// the text is unreadable or leaves fewer than kFewestDrawnPorts.
std::optional<PortRange> ports_below_ephemeral(std::string_view ip_local_port_range);

// The keys of pick_free_loopback_port's errors: the step that failed.
inline constexpr const char kPortBindFailed[] = "bind";
inline constexpr const char kPortAddressUnreadable[] = "address";

// Reserves a port as above and closes the socket again. The error's key names the step that failed
// (kPortBindFailed or kPortAddressUnreadable), its detail the system's text.
Result<std::uint16_t> pick_free_loopback_port();

}  // namespace qm::platform
