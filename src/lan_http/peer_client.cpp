/*
 * Runs one exchange on a throwaway PeerConnection, with opening and request drawing on the same
 * deadline.
 */
#include "lan_http/peer_client.h"

#include "lan_http/peer_connection.h"

namespace qm::lan {

namespace asio = boost::asio;

asio::awaitable<LanResult<PeerResponse>> peer_request(PeerRequest request) {
  auto started = std::chrono::steady_clock::now();
  PeerTarget target{request.peer, request.tls, request.expected_fingerprint, request.identity,
                    request.connect_timeout};
  LanResult<std::unique_ptr<PeerConnection>> connection = co_await PeerConnection::open(target, request.deadline);
  if (!connection) co_return std::unexpected(connection.error());
  // Opening has already used part of the deadline: 800 ms of 3000 leaves 2200.
  auto left = request.deadline -
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // An overspent budget, say -5 ms, becomes 1 ms; the final false turns keep-alive off.
  co_return co_await (*connection)->request(request.post, request.target, request.body, request.content_type,
                                            std::max(left, std::chrono::milliseconds(1)), false);
}

}  // namespace qm::lan
