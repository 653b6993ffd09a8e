#pragma once

// One connection to a peer that can carry several requests (HTTP/1.1
// keep-alive): the upload client sends its offer, offset queries and
// uploads over one, and its progress poller asks over another instead of
// a TLS handshake every tick. No proxy of any kind, no redirects. Over TLS
// the device's own certificate is presented and the server's leaf must
// match the expected fingerprint (any leaf when none is expected).
//
// Every step has a limit: the connect, each request as a whole, and for
// uploads each write and the wait for the answer, so a peer that stalls is
// given up on. A connection that failed or that the peer will close is not
// used again (usable() turns false).
//
// Thread rules: one coroutine at a time per connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lan_base/device_table.h"
#include "lan_base/lan_error.h"
#include "lan_base/tls.h"
#include "lan_http/peer_client.h"

namespace qm::lan {

struct PeerTarget {
  Endpoint peer;
  bool tls = true;
  std::optional<std::string> expected_fingerprint;
  const DeviceIdentity* identity = nullptr;
  std::chrono::milliseconds connect_timeout{3000};
};

// The body of an upload: `length` bytes of the open file `fd` from `offset`.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::size_t piece = 256 * 1024;
  // Where each piece is read from the file; none: in place (tests).
  boost::asio::any_io_executor blocking;
};

class PeerConnection {
 public:
  // Errors: kConfig when the TLS set-up cannot be built; kHttp for a
  // refused connection, a failed handshake (a pinning mismatch included) or
  // a time-out.
  static boost::asio::awaitable<LanResult<std::unique_ptr<PeerConnection>>> open(PeerTarget target,
                                                                                std::chrono::milliseconds deadline);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Errors: kHttp (transport failure, time-out, an answer over 2 MiB).
  boost::asio::awaitable<LanResult<PeerResponse>> request(bool post, const std::string& target,
                                                          const std::string& body, const std::string& content_type,
                                                          std::chrono::milliseconds deadline, bool keep_alive = true);
  // A POST whose body is read from the file as it is sent. `idle` limits
  // each write (no progress for that long fails it); `answer_wait` limits
  // the wait for the answer after the last byte.
  boost::asio::awaitable<LanResult<PeerResponse>> upload(const std::string& target, FileBody body,
                                                         std::chrono::milliseconds idle,
                                                         std::chrono::milliseconds answer_wait);

  bool usable() const { return usable_; }
  const std::optional<std::string>& server_fingerprint() const { return server_fingerprint_; }

  struct Streams;

 private:
  explicit PeerConnection(std::unique_ptr<Streams> streams, std::string host);
  std::unique_ptr<Streams> streams_;
  std::string host_;
  bool usable_ = true;
  // A request is under way or ended without its answer: closing now
  // abandons it.
  bool exchanging_ = false;
  std::optional<std::string> server_fingerprint_;
};

}  // namespace qm::lan
