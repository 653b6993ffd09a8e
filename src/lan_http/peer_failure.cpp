#include "lan_http/peer_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace qm::lan {

namespace asio = boost::asio;

PeerFailure transport_failure(PeerStep step, const boost::system::error_code& ec) {
  // Beast's own deadline, or the system's connect time-out (a host that
  // drops the SYN can end this way before our own deadline).
  if (ec == boost::beast::error::timeout || ec == asio::error::timed_out) return PeerFailure::kTimedOut;
  switch (step) {
    case PeerStep::kConnect: return PeerFailure::kUnreachable;
    case PeerStep::kHandshake: return PeerFailure::kSecureChannel;
    case PeerStep::kExchange: break;
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
      ec == boost::beast::http::error::end_of_stream || ec == boost::beast::http::error::partial_message) {
    return PeerFailure::kConnectionLost;
  }
  return PeerFailure::kUnknown;
}

}  // namespace qm::lan
