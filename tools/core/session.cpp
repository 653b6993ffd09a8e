/*
 * Takes a client's request from routing through dialing to the relay. open_outgoing yields the
 * dialed connection together with its routing decision, and track and run_tunnel both read that
 * pair. When it fails, the error's key selects the answer: describe_refusal words it for HTTP and
 * socks_reply_code gives the SOCKS5 byte.
 */
#include "session.h"

#include "behaviour.h"
#include "core_log.h"

namespace qm::core {

namespace {


// Reads the decision's leaf, so it is meant for a connection that was really dialed, not for a
// rejected one.
RelayOptions relay_options(const Outgoing& outgoing) {
  RelayOptions options;
  options.rate_bps = outgoing.decision.leaf->knobs.rate_bps;
  return options;
}

}  // namespace

// Routing, the event and the log lines use the target as the client named it; map_host changes
// only what is dialed. A rejected decision returns before its leaf is touched.
net::awaitable<Result<Outgoing>> open_outgoing(SessionContext& context, const HostPort& target) {
  RouteInput input{context.inbound.tag, target.host, target.port, context.process_path,
                   context.peer.address().to_string()};
  RouteDecision decision = context.state.router.route(input);
  std::string where = format_host_port(target.host, target.port);
  // Tests read the record to see that a client's request came through here.
  record_event({{"event", "proxy"}, {"inbound", context.inbound.tag}, {"target", where}});
  if (decision.rejected()) {
    log_info("[{}] {} rejected by {}", context.inbound.tag, where, decision.rule);
    co_return fail("dial.blocked", decision.rule);
  }
  auto dialed = co_await dial(context.state.router, *decision.leaf, map_host(context.state.behaviour, target));
  if (!dialed) {
    log_warn("[{}] {} via {} refused: {}", context.inbound.tag, where, decision.leaf->tag, dialed.error().describe());
    co_return fail(dialed.error());
  }
  // The detours the connection really took, so that a chain shows in the log.
  std::string through;
  for (const std::string& tag : dialed->through) through += " through " + tag;
  log_info("[{}] {} via {}{}", context.inbound.tag, where, decision.leaf->tag, through);
  co_return Outgoing{std::move(*dialed), std::move(decision)};
}

// The closer captures both sockets by reference, so they must live for as long as it can be
// called. It closes with an error code, so a socket that is already closed does not throw.
std::unique_ptr<TrackedConnection> track(SessionContext& context, const Outgoing& outgoing, const HostPort& target,
                                         std::string type, tcp::socket& client, tcp::socket& upstream) {
  ConnectionInfo info;
  info.type = std::move(type);
  info.inbound = context.inbound.tag;
  info.source_ip = context.peer.address().to_string();
  info.source_port = std::to_string(context.peer.port());
  ErrorCode ec;
  auto remote = upstream.remote_endpoint(ec);
  info.destination_ip = ec ? target.host : remote.address().to_string();
  info.destination_port = std::to_string(target.port);
  ErrorCode not_literal;
  net::ip::make_address(target.host, not_literal);
  if (not_literal) info.host = target.host;  // a name, as the client asked for it
  info.process_path = context.process_path;
  info.chains = outgoing.decision.chain;
  info.rule = outgoing.decision.rule;
  info.rule_payload = outgoing.decision.rule_payload;
  info.app_policy = outgoing.decision.app_policy;
  return context.state.connections.open(std::move(info), [&client, &upstream] {
    ErrorCode ignored;
    client.close(ignored);
    upstream.close(ignored);
  });
}

// Early bytes must go out before the relay starts, or later data would overtake them. The relay
// gets the bare sockets and not `in`, so bytes left in that buffer would otherwise never reach the
// upstream. A failed write ends the tunnel, and bytes are counted only once written.
net::awaitable<void> run_tunnel(tcp::socket& client, BufferedStream& in, tcp::socket& upstream,
                                const Outgoing& outgoing, TrackedConnection& tracked) {
  if (!in.buffer().empty()) {
    if (co_await write_all(upstream, in.buffer(), kWriteLimit)) co_return;
    tracked.add_upload(in.buffer().size());
  }
  if (!outgoing.dialed.pending.empty()) {
    if (co_await write_all(client, outgoing.dialed.pending, kWriteLimit)) co_return;
    tracked.add_download(outgoing.dialed.pending.size());
  }
  // Named rather than a temporary inside the co_await: g++ 12 miscompiles
  // that here (see send_text in stream_io.h).
  RelayOptions options = relay_options(outgoing);
  co_await relay(client, upstream, tracked, options);
}

// Refusal's defaults give 502 Bad Gateway; only a timeout replaces the status line, with 504. An
// unknown key falls to the general "connect failed" text.
Refusal describe_refusal(const Error& error) {
  Refusal refusal;
  if (error.key == "dial.notLoopback") {
    refusal.text = "velmora-core stand-in: only loopback destinations are allowed (" + error.detail + ")";
  } else if (error.key == "dial.blocked") {
    refusal.text = "velmora-core stand-in: rejected by " + error.detail;
  } else if (error.key == "dial.refused") {
    refusal.text = "velmora-core stand-in: outbound " + error.detail + " refuses connections";
  } else if (error.key == "dial.timeout") {
    refusal = {504, "Gateway Timeout", "velmora-core stand-in: connect timed out (" + error.detail + ")"};
  } else {
    refusal.text = "velmora-core stand-in: connect failed (" + error.detail + ")";
  }
  return refusal;
}

unsigned char socks_reply_code(const Error& error) {
  // 0x02 means the connection is not allowed by the ruleset. Keys not named here, dial.refused
  // among them, end as 0x05.
  if (error.key == "dial.notLoopback" || error.key == "dial.blocked") return 0x02;
  if (error.key == "dial.timeout") return 0x04;  // host unreachable
  return 0x05;                                   // connection refused
}

}  // namespace qm::core
