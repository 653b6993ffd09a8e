#pragma once

// The running core's controller API: where it listens and how it is
// protected (a fresh loopback port and secret for every start, written into
// the configuration), the accessors that hand that access to commands from
// the published view (never the record's lock), and the client shared by
// the commands that talk to the controller.
//
// The secret goes into the configuration and the Authorization header only;
// no log line and no error detail here ever carries it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "net/async_http_client.h"

namespace qm {

inline constexpr std::chrono::milliseconds kControllerTimeout{3000};
inline constexpr std::size_t kControllerBodyLimit = 8 * 1024 * 1024;

// A free port on 127.0.0.1 (released again before the core starts) and 64
// lower-case hex digits from the system's CSPRNG. Errors:
// "native.trafficEndpointUnavailable" (no port could be bound),
// "native.trafficPortUnreadable" (the bound address could not be read).
Result<ControllerAccess> reserve_controller_endpoint();

// Writes `route`.`find_process` true (`route` made an object first) and
// replaces `experimental` by {clash_api: {external_controller, secret}}.
// REQUIRES: `config` is an object.
void set_controller_options(const ControllerAccess& access, Json& config);

// When `route`.`rule_set` holds an entry of `type` "remote", sets
// `experimental`.`cache_file` to the rule cache "rule-cache.db" in `dir`.
// Errors: "native.cachePathInvalid" when `dir` is not valid UTF-8 (it could
// not be written as a JSON string); the configuration is then unchanged.
Status enable_rule_cache(Json& config, const std::filesystem::path& dir);

// For the connections monitor: a copy of the access while CONNECTED with a
// core and an access recorded; nothing otherwise. Never waits; a poisoned
// record answers "native.connectionStateBusy".
Result<std::optional<ControllerAccess>> snapshot_controller_access(const PublishedConnection& connection);

struct NodeControllerAccess {
  std::optional<ControllerAccess> access;  // only while CONNECTED
  std::uint16_t proxy_port = 0;
};

// For the node commands: IDLE/FAILED give no access; CONNECTED gives the
// access or "native.localProxyUnavailable"; a poisoned record, a pending
// mode switch or a transitional state give "native.connectionStateBusy".
// Never waits.
Result<NodeControllerAccess> require_controller_access(const PublishedConnection& connection);

struct ControllerAnswer {
  long status = 0;
  std::string body;  // read only when asked for, at most kControllerBodyLimit
};

// Plain HTTP to 127.0.0.1 at the access's port through the client's one
// HTTP client (net/http_client.h): never through a proxy (the system proxy
// may point at our own core), no redirects, 3 s per request. Safe for
// concurrent use. Each blocking call blocks its thread for at most the
// time-out; the coroutines wait on the I/O context of the AsyncClient
// handed in (net/async_http_client.h), which keeps its connection to the
// controller between their requests.
class ControllerClient {
 public:
  // `timeout` per request; tests of a slow controller use a shorter one.
  explicit ControllerClient(std::chrono::milliseconds timeout = kControllerTimeout) : timeout_(timeout) {}

  struct Request {
    std::string method;  // "GET", "PUT", ...
    std::string path;    // begins with "/"; already percent-encoded
    std::optional<std::string> json_body;  // sent with Content-Type application/json
    bool read_body = false;
  };

  // The keys of a failed request, which callers turn into their own
  // message keys: kTransport (no answer: connection failure or time-out;
  // detail the client library's text), kTooLarge (the body passed the
  // limit), kRead (the body could not be read).
  static constexpr const char kTransport[] = "transport";
  static constexpr const char kTooLarge[] = "tooLarge";
  static constexpr const char kRead[] = "read";
  Result<ControllerAnswer> send(const ControllerAccess& access, const Request& request) const;
  // The same as a coroutine. REQUIRES: awaited on `client`'s executor.
  boost::asio::awaitable<Result<ControllerAnswer>> send(http::AsyncClient& client, ControllerAccess access,
                                                        Request request) const;

  // A GET whose body is a stream of unknown length ("/traffic"): no total
  // time-out, but at most `connect_timeout` to connect and `idle_timeout`
  // between any two arrivals (the head included).
  struct StreamOptions {
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds idle_timeout{3000};
  };
  enum class StreamEnd {
    kFinished,  // the body ended
    kBroken,    // reading the body failed
    kIdle,      // nothing arrived for idle_timeout
    kReader,    // on_piece answered false
    kStopped,   // the caller was cancelled
    kRejected,  // a status from 400 to 599: the body was not read
  };
  struct StreamResult {
    long status = 0;  // 0 when stopped before the head arrived
    StreamEnd end = StreamEnd::kFinished;
  };
  // Hands every piece of the body to `on_piece` as it arrives, on
  // `client`'s executor. A cancellation of the awaiting coroutine ends the
  // call at once (kStopped). Errors: kTransport when no answer came
  // (refused, a time-out before the head; detail the library's text, which
  // names no secret). REQUIRES: awaited on `client`'s executor.
  boost::asio::awaitable<Result<StreamResult>> stream(http::AsyncClient& client, ControllerAccess access,
                                                      std::string path, StreamOptions options,
                                                      std::function<bool(std::string_view)> on_piece) const;

 private:
  std::chrono::milliseconds timeout_;
};

// The client shared by the node commands, made on first use.
std::shared_ptr<ControllerClient> auto_node_client();

}  // namespace qm
