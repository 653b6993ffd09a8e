// The controller's streaming GET, over the one HTTP client: the body goes to
// the caller piece by piece, a stop request from another thread aborts the
// transfer at once, and the idle time-out counts from the last arrival
// rather than the start.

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

Result<ControllerClient::StreamResult> ControllerClient::stream(const ControllerAccess& access, std::string_view path,
                                                                const StreamOptions& options, std::stop_token stop,
                                                                const std::function<bool(std::string_view)>& on_piece) const {
  http::Request call;
  call.url = fmt::format("http://127.0.0.1:{}{}", access.port, path);
  call.headers = {{"Authorization", "Bearer " + access.secret}};
  call.timeout = kNoOverallLimit;
  call.connect_timeout = options.connect_timeout;
  call.head_timeout = options.idle_timeout;
  call.idle_timeout = options.idle_timeout;
  // A refusal's body is not read.
  call.head_check = [](long status, const http::Headers&) { return !rejected_status(status); };
  call.body_sink = on_piece;

  http::Client client;
  // Declared after the client: it is gone before the client is.
  std::stop_callback wake(stop, [&client] { client.abort(); });
  http::Outcome answer = client.perform(call);
  if (!answer) {
    const http::Failure& failure = answer.error();
    if (failure.aborted) return StreamResult{failure.status, StreamEnd::kStopped};
    if (failure.kind != http::FailureKind::kBodyRead) {
      if (failure.timed_out) {
        return fail(kTransport, fmt::format("no answer within {} ms", options.idle_timeout.count()));
      }
      return fail(kTransport, failure.text);
    }
    return StreamResult{failure.status, failure.timed_out ? StreamEnd::kIdle : StreamEnd::kBroken};
  }
  if (rejected_status(answer->status)) return StreamResult{answer->status, StreamEnd::kRejected};
  if (answer->body_stopped) return StreamResult{answer->status, StreamEnd::kReader};
  return StreamResult{answer->status, StreamEnd::kFinished};
}

}  // namespace qm
