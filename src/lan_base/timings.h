#pragma once

// The waits and periods of LAN sharing. The service runs with the defaults;
// tests hand in shorter ones through LanServiceOptions.

#include <chrono>

namespace qm::lan {

struct LanTimings {
  std::chrono::milliseconds approval_wait{30000};    // pairing and sync
  std::chrono::milliseconds offer_wait{120000};      // offers and texts
  std::chrono::milliseconds expiry_period{10000};
  std::chrono::milliseconds keepalive_period{12000};
  std::chrono::milliseconds keepalive_connect{600};
  std::chrono::milliseconds announce_period{5000};
  std::chrono::milliseconds probe_connect{400};      // scan: rule out silent hosts
  std::chrono::milliseconds peer_connect{3000};      // every request to a peer
  // A probe, keep-alive or manual add as a whole: a host that accepts TCP
  // and then stalls TLS or HTTP is given up on after this.
  std::chrono::milliseconds probe_deadline{3000};
  // Own requests that wait for the peer's user (pair, sync, texts) get the
  // peer's approval wait plus this margin.
  std::chrono::milliseconds answer_margin{5000};
  // Server side TLS: an accepted connection that sends nothing is dropped
  // after `first_byte`; a handshake under way has `handshake` in all.
  std::chrono::milliseconds first_byte{3000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds idle{60000};             // a kept-alive connection between requests
  // A request head, from the connection's start (after the handshake) or
  // from its first byte on a kept-alive connection, must be whole within
  // this: a peer trickling heads would hold its connections for nothing.
  std::chrono::milliseconds head{5000};
  std::chrono::milliseconds grace{1000};             // stopping: open requests finish
};

}  // namespace qm::lan
