#pragma once

// The encrypted loopback client of the TUN service: one request and one
// reply over a fresh TCP connection to 127.0.0.1:<port> per call (frame and
// records: tun_protocol/frame.h, tun_protocol/protocol.h). Nothing is pooled,
// retried or logged; the key is handed in with every call and not kept here
// (the frame layer keeps each thread's cipher set-up for the last key it
// used, so an exchange does not expand the key again).
//
// Errors, in the order the exchange meets them:
//   "native.tunServiceNotRunning"     the connect failed or timed out
//   the socket's text                 sending or receiving failed, timed out,
//                                     or met the end early
//   "native.tunRequestTooLarge"       the request text exceeds 4,194,240 bytes
//                                     (nothing is sent)
//   "native.tunCredentialsInvalid"    / "native.tunEncryptFailed"
//   "native.tunMessageLengthInvalid"  reply length outside 28..4,194,304
//                                     (checked before anything is allocated)
//   "native.tunAuthFailed"            the reply's tag does not verify
//   "native.tunMessageInvalid"        the plaintext is not one valid reply
//   "native.tunServiceMismatch"       the reply's id differs or protocol is not 4
//
// Each receive waits at most the read time-out and each send the write
// time-out; the whole exchange ends at the latest after the sum of the three
// time-outs, however slowly the service answers.
//
// Thread rules: stateless; calls from several threads may overlap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tun_client/tun_service.h"

namespace qm {

// The detail of a reply cut short ("native.tunServiceConnectionLost").
inline constexpr const char* kTunEarlyEndText = "the connection ended before the whole reply arrived";

class EncryptedTunClient final : public TunServiceClient {
 public:
  // `port` on 127.0.0.1; `now` gives the request's clock (tests set it
  // before 1970 to see "time" 0).
  explicit EncryptedTunClient(std::uint16_t port = kTunServicePort,
                              std::function<std::chrono::system_clock::time_point()> now = {});
  Result<TunResponse> request(const TunKey& key, const TunAction& action, const TunTimeouts& timeouts) override;

 private:
  std::uint16_t port_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// The client of the installed service on `port`.
std::shared_ptr<TunServiceClient> make_tun_service_client(std::uint16_t port = kTunServicePort);

}  // namespace qm
