/*
 * Serves HTTP requests on one client socket with coroutines. Each round of serve_controller_client
 * reads a head and a body, records the request, and answers from a configured route knob, with
 * 401, or through handle_controller_request, in that order of precedence. A traffic request hands
 * the socket to stream_traffic, which writes one line a second and does not go back to the request
 * loop. Its byte totals come from the connection table in the shared CoreState.
 */
#include "controller.h"

#include <unistd.h>

#include "base/strings.h"
#include "core_log.h"
#include "stream_io.h"

namespace qm::core {

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

std::string response_text(int status, std::string_view body, bool keep) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) + "\r\n";
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  // HTTP allows no body in a 204 answer, so neither length nor body is written. Other answers
  // state a length even when empty, which lets a kept-alive client find the end.
  if (status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (status != 204) out.append(body);
  return out;
}

bool authorised(const CoreState& state, const RequestHead& head) {
  // config.controller must be set before this is called. Lengths are compared first below, so
  // equal_secret sees texts of one size.
  const std::string& secret = state.config.controller->secret;
  if (secret.empty()) return true;
  auto value = find_header(head.headers, "Authorization");
  std::string expected = "Bearer " + secret;
  return value && value->size() == expected.size() && equal_secret(*value, expected);
}

net::awaitable<Result<std::string>> read_body(BufferedStream& in, const RequestHead& head) {
  CO_ASSIGN_OR_RETURN(auto framing, request_framing(head));
  if (framing.kind == BodyKind::kChunked) co_return fail("controller.lengthRequired");
  if (framing.kind == BodyKind::kNone) co_return std::string();
  if (framing.length > kBodyLimit) co_return fail("controller.tooLarge");
  // One deadline covers the whole body. Each fill gets only the time left, so a client sending a
  // byte at a time cannot extend it.
  auto deadline = Clock::now() + kFirstRequestLimit;
  while (in.buffer().size() < framing.length) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || co_await in.fill(left)) co_return fail("io.failed");
  }
  std::string body = in.buffer().substr(0, framing.length);
  // Only the body's bytes are removed; what follows them belongs to the next request and stays
  // buffered.
  in.buffer().erase(0, framing.length);
  co_return body;
}

void record_request(const ControllerRequest& request, bool auth_ok) {
  record_event({{"event", "request"},
                {"pid", ::getpid()},
                {"method", request.method},
                {"path", request.target},
                {"auth_ok", auth_ok},
                {"body", request.body}});
}

}  // namespace

std::string_view status_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

net::awaitable<void> serve_controller_client(CoreState& state, tcp::socket client) {
  BufferedStream in(client);
  for (bool first = true;; first = false) {
    auto raw = co_await in.read_head(kHeadLimit, first ? kFirstRequestLimit : kKeepAliveLimit);
    if (!raw) {
      if (raw.error().key == "io.headTooLarge") co_await send_text(client, response_text(431, "", false), kWriteLimit);
      co_return;
    }
    auto head = parse_request_head(*raw);
    if (!head) {
      co_await send_text(client, response_text(400, R"({"message":"bad request"})", false), kWriteLimit);
      co_return;
    }
    auto body = co_await read_body(in, *head);
    if (!body) {
      // Errors other than these two, such as the one for a chunked body, become 411. The
      // connection then ends, since unread body bytes would be taken for the next head.
      int status = body.error().key == "controller.tooLarge" ? 413 : body.error().key == "io.failed" ? 400 : 411;
      co_await send_text(client, response_text(status, "", false), kWriteLimit);
      co_return;
    }
    ControllerRequest request{head->method, head->target, head->target.substr(0, head->target.find('?')), *body};
    bool auth_ok = authorised(state, *head);
    record_request(request, auth_ok);
    bool keep = wants_keep_alive(head->minor_version, head->headers);

    ControllerResponse response;
    const RouteKnob* knob = find_route_knob(state.behaviour, request.method, request.path);
    if (knob != nullptr && knob->delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(knob->delay_ms));
    // Without times the knob keeps answering; with times 2 it answers twice and the third request
    // is handled normally. The delay above applies either way.
    bool knob_answers = knob != nullptr && knob->status && (!knob->times || knob->answered < *knob->times);
    if (knob_answers) {
      ++knob->answered;
      response.status = *knob->status;
      response.body = knob->body.value_or("");
    } else if (!auth_ok) {
      response = {401, R"({"message":"Unauthorized"})"};
    } else {
      response = handle_controller_request(state, request);
    }
    if (response.stream_traffic) {
      co_await stream_traffic(state, client);
      co_return;
    }
    if (co_await send_text(client, response_text(response.status, response.body, keep), kWriteLimit) || !keep) {
      co_return;
    }
  }
}

net::awaitable<void> stream_traffic(CoreState& state, tcp::socket& client) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (co_await write_all(client, head, kWriteLimit)) co_return;
  // Starting from the current totals makes the first line cover only bytes carried since the
  // stream began.
  std::uint64_t last_up = state.connections.upload_total();
  std::uint64_t last_down = state.connections.download_total();
  auto next = Clock::now();
  for (;;) {
    // Counted from the last tick, not from the end of the write: if writing takes 0.3 s, the sleep
    // is 0.7 s and the rate does not drift.
    next += std::chrono::seconds(1);
    co_await sleep_for(next - Clock::now());
    std::uint64_t up = state.connections.upload_total();
    std::uint64_t down = state.connections.download_total();
    std::string line = dump_json(Json{{"up", up - last_up}, {"down", down - last_down}}) + "\n";
    last_up = up;
    last_down = down;
    // The chunk size is in hex and counts the newline. An idle second gives {"down":0,"up":0}, 17
    // characters plus the newline, so 18 is sent as "12".
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", line.size(), line);
    if (co_await write_all(client, chunk, std::chrono::seconds(10))) co_return;
  }
}

}  // namespace qm::core
