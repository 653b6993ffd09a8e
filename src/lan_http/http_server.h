#pragma once

// The sharing server: HTTP/1.1 over TLS (or plain HTTP when the device's
// protocol is http), one coroutine per connection on the service's
// io_context, keep-alive between requests.
//
// Per connection: its first byte within the first-byte limit (a silent
// connection is dropped), the TLS handshake within the handshake limit; the peer's
// client certificate, when it showed one, gives every request on the
// connection its fingerprint. Per request: the route by path and method
// (404 unknown path, 405 other method), then for JSON routes the refusals a
// handler never sees: 415 "Expected request with `Content-Type:
// application/json`" (application/json or application/*+json accepted),
// 413 "Failed to buffer the request body: length limit exceeded" above the
// route's limit, and the record reader's 400/422 texts (json_rejection).
// Streaming routes read their body themselves through a BodyReader.
//
// Stopping: no new connections; open requests get the grace period, then
// every connection is closed and every handler still waiting is cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "lan_base/device_table.h"
#include "lan_base/lan_error.h"
#include "lan_base/records.h"
#include "lan_base/timings.h"
#include "lan_base/tls.h"
#include "lan_http/query_value.h"

namespace qm::lan {

enum class Method { kGet, kPost };

struct HttpRequest {
  Method method = Method::kGet;
  std::string path;   // without the query
  std::string query;  // after '?', raw
  std::string content_type;
  std::string body;  // JSON routes: the whole body (within the limit)
  std::optional<std::string> peer_fingerprint;
  Endpoint remote;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // empty: no body type (and, by the routes' rules, no body)
  std::string body;
};

HttpResponse status_only(unsigned status);
HttpResponse json_response(std::string body);
HttpResponse text_response(unsigned status, std::string body);

// The 400 (syntax) or 422 (record rules) answer for an unreadable body.
HttpResponse json_rejection(const RecordError& error);

// A streaming route's view of its body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills `out` as far as the body goes (the last bytes of the body may
  // fill it only in part); 0 is the end of the body. Bytes read before an
  // error are returned first, the error on the next call. Errors: the
  // connection's (reset, time-out).
  virtual boost::asio::awaitable<LanResult<std::size_t>> read_into(std::span<char> out) = 0;
  // Up to `max` bytes as read_into fills them; an empty result is the end
  // of the body.
  boost::asio::awaitable<LanResult<std::string>> read_some(std::size_t max);
  // True when the client has closed or reset the connection. A client that
  // still wants the answer never does that after its body, so a body that
  // arrived whole from a client that has since gone was abandoned by it:
  // its last bytes were only still on the way. Does not wait.
  virtual bool client_gone() = 0;
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
using StreamHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&, BodyReader&)>;

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Route {
  Method method = Method::kPost;
  std::string path;
  enum class Body { kNone, kJson, kStream } body = Body::kNone;
  std::size_t limit = kDefaultBodyLimit;  // kJson only
  Handler handler;                        // kNone and kJson
  StreamHandler stream_handler;           // kStream
};

class HttpServer {
 public:
  // Binds and listens at once: an address that cannot be bound is an error
  // here, never a server that will not listen. `tls` null: plain HTTP.
  static LanResult<std::shared_ptr<HttpServer>> start(boost::asio::io_context& io, const std::string& bind_ip,
                                                     std::uint16_t port, TlsContext tls, std::vector<Route> routes,
                                                     LanTimings timings);
  ~HttpServer();

  Endpoint local_endpoint() const { return local_; }

  // Stops as described above and waits for every connection to end.
  // REQUIRES: not called from the io_context's own threads.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl, Endpoint local) : impl_(std::move(impl)), local_(std::move(local)) {}
  std::shared_ptr<Impl> impl_;
  Endpoint local_;
};

}  // namespace qm::lan
