#pragma once

// Requests to peers: one fresh connection per request, no proxy of any kind,
// no redirects followed. Over TLS the device's own certificate is presented
// and the server's leaf must match the expected fingerprint (any leaf when
// none is expected); the fingerprint the server actually presented comes
// back with the answer. Every request has a connect limit and an overall
// deadline, so a peer that accepts TCP and then stalls is given up on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lan_base/device_table.h"
#include "lan_base/lan_error.h"
#include "lan_base/tls.h"

namespace qm::lan {

struct PeerRequest {
  bool post = false;  // GET otherwise
  Endpoint peer;
  std::string target;  // path and query
  std::string body;
  std::string content_type = "application/json";  // sent with a POST or a body; empty: none
  bool tls = true;
  std::optional<std::string> expected_fingerprint;
  const DeviceIdentity* identity = nullptr;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds deadline{3000};  // the whole exchange
};

struct PeerResponse {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> server_fingerprint;  // TLS only
};

// Errors: kConfig when the TLS set-up cannot be built from the identity;
// kHttp for a refused or failed connection, a failed handshake (a pinning
// mismatch included), a time-out, or an answer body over 2 MiB.
boost::asio::awaitable<LanResult<PeerResponse>> peer_request(PeerRequest request);

}  // namespace qm::lan
