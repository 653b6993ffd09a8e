// The controller's streaming GET, over the one HTTP client as a coroutine:
// the body goes to the caller piece by piece, the caller's cancellation
// drops the transfer at once, and the idle time-out counts from the last
// arrival rather than the start.

#include <chrono>

#include <fmt/format.h>

#include "connection/controller.h"
#include "net/http_client.h"

namespace qm {

namespace {

// A stream lasts as long as the connection; only the idle limit ends it.
constexpr std::chrono::milliseconds kNoOverallLimit = std::chrono::hours(24 * 365 * 10);

bool rejected_status(long status) { return status >= 400 && status <= 599; }

}  // namespace

boost::asio::awaitable<Result<ControllerClient::StreamResult>> ControllerClient::stream(
    http::AsyncClient& client, ControllerAccess access, std::string path, StreamOptions options,
    std::function<bool(std::string_view)> on_piece) const {
  http::Request call;
  call.url = fmt::format("http://127.0.0.1:{}{}", access.port, path);
  call.headers = {{"Authorization", "Bearer " + access.secret}};
  call.timeout = kNoOverallLimit;
  call.connect_timeout = options.connect_timeout;
  call.head_timeout = options.idle_timeout;
  call.idle_timeout = options.idle_timeout;
  // A refusal's body is not read.
  call.head_check = [](long status, const http::Headers&) { return !rejected_status(status); };
  call.body_sink = std::move(on_piece);

  http::Outcome answer = co_await client.perform(std::move(call));
  if (!answer) {
    const http::Failure& failure = answer.error();
    if (failure.aborted) co_return StreamResult{failure.status, StreamEnd::kStopped};
    if (failure.kind != http::FailureKind::kBodyRead) {
      if (failure.timed_out) {
        co_return fail(kTransport, fmt::format("no answer within {} ms", options.idle_timeout.count()));
      }
      co_return fail(kTransport, failure.text);
    }
    co_return StreamResult{failure.status, failure.timed_out ? StreamEnd::kIdle : StreamEnd::kBroken};
  }
  if (rejected_status(answer->status)) co_return StreamResult{answer->status, StreamEnd::kRejected};
  if (answer->body_stopped) co_return StreamResult{answer->status, StreamEnd::kReader};
  co_return StreamResult{answer->status, StreamEnd::kFinished};
}

}  // namespace qm
