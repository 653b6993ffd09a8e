#pragma once

// What the test endpoint server answers, as a plain function of the request:
// a Plan that the network side (server.cpp) carries out. No sockets here, so
// the routes stay cheap to compile and to read. README.md lists the routes
// and their query knobs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "release_signer.h"

namespace qm::test_endpoints {

// The listening ports: "primary" is 127.0.0.1 (and "localhost"), "other" is
// 127.0.0.2, a different host that is still on this machine.
struct Ports {
  std::uint16_t http_primary = 0;
  std::uint16_t http_other = 0;
  std::uint16_t https_primary = 0;
  std::uint16_t https_other = 0;
};

struct Request {
  std::string method;  // upper-case, e.g. "GET"
  std::string target;  // origin form: "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  bool tls = false;
  std::string remote_ip;
  std::uint16_t remote_port = 0;  // tells one connection from another

  // The first value of the header, or empty.
  std::string header(std::string_view lower_name) const;
};

struct Plan {
  enum class Body {
    kText,   // `text`
    kFill,   // `fill_bytes` copies of `fill_byte`, at `rate` bytes per second
    kStall,  // the head (declaring `fill_bytes`), `stall_after` bytes, then nothing
    kHang,   // nothing at all, not even the head
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body = Body::kText;
  std::string text;
  std::uint64_t fill_bytes = 0;
  char fill_byte = '\0';
  std::uint64_t rate = 0;  // bytes per second; 0: as fast as the socket takes them
  std::uint64_t stall_after = 0;
  bool declare_length = true;  // false: no Content-Length, the body ends with the connection
  bool close = false;          // close the connection after this answer
  std::chrono::milliseconds delay{0};  // wait before the head
};

struct RouteContext {
  Ports ports;
  std::filesystem::path fixtures;  // empty: none
  std::shared_ptr<const ReleaseSigner> signer;  // none: manifests stay unsigned
};

// The most request body bytes read for this request; more gives 413.
std::size_t body_limit(std::string_view method, std::string_view target);

Plan plan_response(const Request& request, const RouteContext& context);

}  // namespace qm::test_endpoints
