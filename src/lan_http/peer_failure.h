#pragma once

// Which PeerFailure a transport error of a request to a peer is. The step
// matters: a reset while connecting means nothing is there, during the TLS
// handshake that the secure channel failed, and later that the peer went
// away mid-exchange.

#include <boost/system/error_code.hpp>

#include "lan_base/lan_error.h"

namespace qm::lan {

enum class PeerStep { kConnect, kHandshake, kExchange };

PeerFailure transport_failure(PeerStep step, const boost::system::error_code& ec);

}  // namespace qm::lan
