/*
 * Serves one client connection as an HTTP proxy. The outer loop reads request heads: CONNECT turns
 * the connection into a tunnel and ends the loop, while other requests are forwarded one at a
 * time, first the request head and body upstream, then the answer head and body back. One Upstream
 * lives across the loop, so a later request for the same host and port can reuse its socket. The
 * Next value returned for each request decides whether the loop goes on.
 */
#include <functional>
#include <optional>

#include "body_forward.h"
#include "core_log.h"
#include "http_head.h"
#include "proxy_protocols.h"
#include "stream_io.h"

namespace qm::core {

namespace {

constexpr std::size_t kRequestHeadLimit = 64 * 1024;
constexpr std::size_t kResponseHeadLimit = 64 * 1024;
constexpr auto kBodyIdleLimit = std::chrono::seconds(60);
constexpr auto kResponseLimit = std::chrono::seconds(120);

// Content-Length counts the bytes of the text, 14 for "head too large". Callers end the client
// connection after sending this, as the Connection line announces.
std::string simple_response(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

net::awaitable<void> refuse(tcp::socket& client, const Error& error) {
  Refusal refusal = describe_refusal(error);
  co_await send_text(client, simple_response(refusal.status, refusal.reason, refusal.text), kWriteLimit);
}

net::awaitable<void> serve_connect(SessionContext& context, tcp::socket& client, BufferedStream& in,
                                   const RequestHead& head) {
  auto target = parse_host_port(head.target);
  if (!target) {
    co_await send_text(client, simple_response(400, "Bad Request", "CONNECT needs host:port"), kWriteLimit);
    co_return;
  }
  // The dial comes before the 200 line, so a target that cannot be reached is still answered with
  // an HTTP status. Once the 200 is sent, the client takes what follows as tunnel data.
  auto outgoing = co_await open_outgoing(context, *target);
  if (!outgoing) {
    co_await refuse(client, outgoing.error());
    co_return;
  }
  tcp::socket upstream = std::move(outgoing->dialed.socket);
  auto tracked = track(context, *outgoing, *target, "HTTP Connect", client, upstream);
  if (co_await write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", kWriteLimit)) co_return;
  // The buffered stream goes along with the client socket, because bytes the client sent right
  // after its request head may already sit in that buffer.
  co_await run_tunnel(client, in, upstream, *outgoing, *tracked);
}

// The outgoing side of absolute-form requests, kept while the client asks for
// the same host and port and the server keeps the connection.
struct Upstream {
  std::string key;
  tcp::socket socket;
  // Built on the socket member, which must stay declared above it. Holding an Upstream by
  // unique_ptr keeps that socket at one address.
  BufferedStream reader{socket};
  std::unique_ptr<TrackedConnection> tracked;

  explicit Upstream(tcp::socket s) : socket(std::move(s)) {}
};

enum class Next { kKeep, kClose };

// Keeps the upstream when it serves the same host and port, else opens one.
// A refusal is answered to the client here.
net::awaitable<bool> ensure_upstream(SessionContext& context, tcp::socket& client, const AbsoluteTarget& target,
                                     std::unique_ptr<Upstream>& upstream) {
  HostPort host_port{target.host, target.port};
  std::string key = format_host_port(target.host, target.port);
  if (upstream && upstream->key == key) co_return true;
  // The old connection goes before the dial, so a failed dial leaves upstream null and not tied to
  // another host.
  upstream.reset();
  auto outgoing = co_await open_outgoing(context, host_port);
  if (!outgoing) {
    co_await refuse(client, outgoing.error());
    co_return false;
  }
  upstream = std::make_unique<Upstream>(std::move(outgoing->dialed.socket));
  upstream->key = key;
  // Bytes that came along with the dialed socket go into the reader before its first read;
  // otherwise the start of an answer could be missed.
  upstream->reader.buffer() = std::move(outgoing->dialed.pending);
  upstream->tracked = track(context, *outgoing, host_port, "HTTP", client, upstream->socket);
  co_return true;
}

// Sends the request upstream and reads the final answer head; interim (1xx)
// answers go to the client on the way. Errors: "upstream.noAnswer" (nothing
// came back: a kept connection the server had closed), "upstream.failed".
net::awaitable<Result<ResponseHead>> exchange(tcp::socket& client, BufferedStream& in, const RequestHead& head,
                                              const std::string& origin_form, BodyFraming framing, Upstream& upstream) {
  TrackedConnection& tracked = *upstream.tracked;
  std::string request = forwardable_request(head, origin_form, false);
  // A failed write counts as no answer, since on a reused socket it can mean that the server had
  // already closed it; forward_request may then try again.
  if (co_await write_all(upstream.socket, request, kWriteLimit)) co_return fail("upstream.noAnswer");
  tracked.add_upload(request.size());
  std::function<void(std::size_t)> up = [&tracked](std::size_t n) { tracked.add_upload(n); };
  if (!co_await forward_body(in, upstream.socket, framing, up, kBodyIdleLimit)) co_return fail("upstream.failed");
  for (;;) {
    auto raw = co_await upstream.reader.read_head(kResponseHeadLimit, kResponseLimit);
    // Only a plain close can lead to a second try. Other read errors, an oversized head among
    // them, are final.
    if (!raw) co_return fail(raw.error().key == "io.closed" ? "upstream.noAnswer" : "upstream.failed");
    auto parsed = parse_response_head(*raw);
    // The Upgrade header is not forwarded, so a switch of protocols has no place here.
    if (!parsed || parsed->status == 101) co_return fail("upstream.failed", "unusable answer");
    if (parsed->status >= 200) co_return std::move(*parsed);
    if (co_await write_all(client, *raw, kWriteLimit)) co_return fail("upstream.failed", "client gone");
    tracked.add_download(raw->size());
  }
}

// Passes the answer head and body to the client; decides what is kept.
net::awaitable<Next> pass_response(tcp::socket& client, const RequestHead& head, const ResponseHead& response,
                                   std::unique_ptr<Upstream>& upstream) {
  auto framing = response_framing(response, head.method);
  if (!framing) co_return Next::kClose;
  // A body that runs until close has no other end mark, so the client connection has to close with
  // it even when the client asked to keep it.
  bool keep = wants_keep_alive(head.minor_version, head.headers) && framing->kind != BodyKind::kUntilClose;
  std::string out = forwardable_response(response, !keep, head.minor_version);
  if (co_await write_all(client, out, kWriteLimit)) co_return Next::kClose;
  TrackedConnection& tracked = *upstream->tracked;
  tracked.add_download(out.size());
  std::function<void(std::size_t)> down = [&tracked](std::size_t n) { tracked.add_download(n); };
  if (!co_await forward_body(upstream->reader, client, *framing, down, kBodyIdleLimit)) co_return Next::kClose;
  // The two sides are kept independently. An HTTP/1.1 answer with "Connection: close" and
  // "Content-Length: 5" drops the upstream here, yet the client can still get kKeep, and its next
  // request dials again.
  if (!wants_keep_alive(response.minor_version, response.headers) || framing->kind == BodyKind::kUntilClose) {
    upstream.reset();
  }
  co_return keep ? Next::kKeep : Next::kClose;
}

net::awaitable<Next> forward_request(SessionContext& context, tcp::socket& client, BufferedStream& in,
                                     const RequestHead& head, std::unique_ptr<Upstream>& upstream) {
  auto target = parse_absolute_target(head.target);
  auto framing = request_framing(head);
  if (!target || !framing) {
    std::string text = "velmora-core stand-in: this is a proxy; send absolute-form http:// requests or CONNECT";
    co_await send_text(client, simple_response(400, "Bad Request", text), kWriteLimit);
    co_return Next::kClose;
  }
  // Has to be worked out before ensure_upstream, which leaves a matching key on a fresh connection
  // too.
  bool reused = upstream && upstream->key == format_host_port(target->host, target->port);
  if (!co_await ensure_upstream(context, client, *target, upstream)) co_return Next::kClose;
  auto response = co_await exchange(client, in, head, target->origin_form, *framing, *upstream);
  // A kept connection may have been closed by the server meanwhile: one more
  // try on a fresh one, when the request has no body that is already gone.
  if (!response && response.error().key == "upstream.noAnswer" && reused && framing->kind == BodyKind::kNone) {
    upstream.reset();
    if (!co_await ensure_upstream(context, client, *target, upstream)) co_return Next::kClose;
    response = co_await exchange(client, in, head, target->origin_form, *framing, *upstream);
  }
  if (!response) {
    co_await send_text(client, simple_response(502, "Bad Gateway", "no usable answer from the server"), kWriteLimit);
    co_return Next::kClose;
  }
  co_return co_await pass_response(client, head, *response, upstream);
}

}  // namespace

net::awaitable<void> serve_http_proxy(SessionContext& context, tcp::socket& client, BufferedStream& in) {
  std::unique_ptr<Upstream> upstream;
  for (bool first = true;; first = false) {
    auto raw = co_await in.read_head(kRequestHeadLimit, first ? kFirstRequestLimit : kKeepAliveLimit);
    // Only an oversized head gets an answer; after other read errors, such as a client that has
    // gone away, the session just ends.
    if (!raw) {
      if (raw.error().key == "io.headTooLarge") {
        co_await send_text(client, simple_response(431, "Request Header Fields Too Large", "head too large"),
                           kWriteLimit);
      }
      co_return;
    }
    auto head = parse_request_head(*raw);
    if (!head) {
      co_await send_text(client, simple_response(400, "Bad Request", head.error().key), kWriteLimit);
      co_return;
    }
    if (head->method == "CONNECT") {
      // A tunnel does not use the kept upstream, which would otherwise stay open for as long as
      // the tunnel runs.
      upstream.reset();
      co_await serve_connect(context, client, in, *head);
      co_return;
    }
    if (co_await forward_request(context, client, in, *head, upstream) == Next::kClose) co_return;
  }
}

}  // namespace qm::core
