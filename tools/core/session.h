#pragma once

// Steps shared by the HTTP and SOCKS5 halves of a mixed inbound: route the
// target, open the outgoing side, register the connection, and log.

#include <memory>
#include <string>

#include "address.h"
#include "core_state.h"
#include "dialer.h"
#include "relay.h"

namespace qm::core {

struct SessionContext {
  CoreState& state;
  const Inbound& inbound;
  tcp::endpoint peer;
  tcp::endpoint local;
  std::string process_path;  // filled once, when find_process is on
};

struct Outgoing {
  Dialed dialed;
  RouteDecision decision;
};

// Routes and dials; the error keys are the dialer's, plus "dial.blocked" for
// a rule or policy that rejects.
net::awaitable<Result<Outgoing>> open_outgoing(SessionContext& context, const HostPort& target);

// Registers a live connection whose closer shuts both sockets.
std::unique_ptr<TrackedConnection> track(SessionContext& context, const Outgoing& outgoing, const HostPort& target,
                                         std::string type, tcp::socket& client, tcp::socket& upstream);

// A tunnel once the client has been told it is open: first the bytes
// either side sent early (what came along with the client's request, what an
// upstream proxy sent after its own answer), then the relay.
net::awaitable<void> run_tunnel(tcp::socket& client, BufferedStream& in, tcp::socket& upstream,
                                const Outgoing& outgoing, TrackedConnection& tracked);

// The text a refused HTTP client gets, and the status line that goes with it.
struct Refusal {
  int status = 502;
  std::string reason = "Bad Gateway";
  std::string text;
};
Refusal describe_refusal(const Error& error);

// SOCKS5 reply code for a failed dial (RFC 1928 section 6).
unsigned char socks_reply_code(const Error& error);

}  // namespace qm::core
