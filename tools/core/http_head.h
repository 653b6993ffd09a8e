#pragma once

// HTTP/1.x message heads, parsed from the bytes up to and including the
// blank line. Pure functions: the proxy and the controller read the bytes,
// these decide what they mean.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::core {

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<Header> headers;
};

struct ResponseHead {
  int minor_version = 1;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
};

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;
};

Result<RequestHead> parse_request_head(std::string_view head);
Result<ResponseHead> parse_response_head(std::string_view head);

// Case-insensitive lookup of the first header of that name.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// Whether a comma-separated header (Connection, Transfer-Encoding) lists `token`.
bool header_has_token(const std::vector<Header>& headers, std::string_view name, std::string_view token);

// Request bodies are framed by Content-Length or chunked coding only.
Result<BodyFraming> request_framing(const RequestHead& head);
// Response bodies also end at close; HEAD answers, 1xx, 204 and 304 have none.
Result<BodyFraming> response_framing(const ResponseHead& head, std::string_view request_method);

// Whether the sender of `headers` wants the connection kept after this message.
bool wants_keep_alive(int minor_version, const std::vector<Header>& headers);

// "http://host[:port]/path?query" split for forwarding.
struct AbsoluteTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string origin_form;  // "/path?query", "/" when empty
  std::string authority;    // as written, for the Host header
};
Result<AbsoluteTarget> parse_absolute_target(std::string_view target);

// The chunk size of a chunk-size line without its CRLF ("1a;ext" -> 26).
Result<std::uint64_t> parse_chunk_size(std::string_view line);

// Request head text with the target replaced and the proxy-only and
// hop-by-hop headers dropped; `close` adds "Connection: close".
std::string forwardable_request(const RequestHead& head, std::string_view origin_form, bool close);

// Response head text for the client: hop-by-hop headers dropped, then
// "Connection: close" when `close`, or "Connection: keep-alive" for an
// HTTP/1.0 client that keeps the connection.
std::string forwardable_response(const ResponseHead& head, bool close, int client_minor_version);

}  // namespace qm::core
