#pragma once

// The Clash-style controller: plain HTTP/1.1 with keep-alive, bearer secret on
// every request, JSON answers. The routes themselves are in
// controller_routes.cpp; this part reads requests, checks the secret, applies
// the behaviour file's per-route delay and status knobs and records each
// request.

#include <string>
#include <vector>

#include "base/json.h"
#include "core_state.h"
#include "http_head.h"
#include "stream_io.h"

namespace qm::core {

struct ControllerRequest {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // without the query
  std::string body;
};

struct ControllerResponse {
  int status = 200;
  std::string body;  // JSON text, or empty
  bool stream_traffic = false;
};

net::awaitable<void> serve_controller_client(CoreState& state, tcp::socket client);

// The answer of one authorised request (everything but the /traffic stream).
ControllerResponse handle_controller_request(CoreState& state, const ControllerRequest& request);

// The /traffic stream: a line {"up":n,"down":n} per second with the bytes
// moved since the previous line, until the client goes away.
net::awaitable<void> stream_traffic(CoreState& state, tcp::socket& client);

std::string_view status_reason(int status);

}  // namespace qm::core
