#pragma once

// The two protocols of a mixed inbound. Both take the accepted socket and a
// reader that may already hold the first bytes; both return when the client
// connection is done, and never throw.

#include "session.h"
#include "stream_io.h"

namespace qm::core {

// HTTP proxy: CONNECT tunnels and absolute-form requests with keep-alive.
net::awaitable<void> serve_http_proxy(SessionContext& context, tcp::socket& client, BufferedStream& in);

// SOCKS5 without authentication, CONNECT only.
net::awaitable<void> serve_socks5(SessionContext& context, tcp::socket& client, BufferedStream& in);

}  // namespace qm::core
