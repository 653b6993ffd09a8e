#pragma once

// What the rest of the client needs to know about the local proxy: whether
// the connection is up, on which port the core serves, and the proxy URL to
// send requests through. Callers outside the connection read it from the
// published view (connection_view.h: ConnectionView::local_proxy()).

#include <cstdint>
#include <string>

#include "connection/connection_state.h"

namespace qm {

// A copy of the view's fields; it does not follow later changes.
struct LocalProxy {
  ConnectionState state = ConnectionState::kIdle;
  std::uint16_t port = 0;

  bool connected() const { return state == ConnectionState::kConnected; }
  // "http://127.0.0.1:<port>" (net/local_proxy_url.h).
  std::string url() const;
};

}  // namespace qm
