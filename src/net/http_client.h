#pragma once

// The client's one outgoing HTTP client on libcurl, blocking on the calling
// thread (run it on the blocking pool). Every request:
//   - uses exactly the proxy it is given, or none; the environment's proxy
//     variables are never consulted;
//   - never lets libcurl follow a redirect: each hop is resolved here and
//     offered to the request's redirect hook, under one total deadline;
//   - enforces its body limit while receiving and collects a bounded number
//     of header bytes;
//   - trusts the system's CA store plus an optional extra CA file, loaded
//     once per process and file.
// No state is shared between calls except that CA store.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RedirectAttempt {
  std::string target;                 // absolute URL of the next hop
  std::vector<std::string> previous;  // URLs already requested, the start first
};

// nullopt: follow; a text: refuse, with that text as the reason.
using RedirectHook = std::function<std::optional<std::string>(const RedirectAttempt&)>;

enum class AddressRule {
  kAny,
  // Refuse link-local and unspecified peers, judged on the address that is
  // actually connected to (so DNS cannot smuggle one in) on every hop.
  kNoLinkLocal,
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                        // sent as given, after the User-Agent
  std::optional<std::string> user_agent;  // none: no User-Agent header
  std::string proxy;                      // "" = none, else e.g. "http://127.0.0.1:2080"
  std::chrono::milliseconds timeout{15'000};   // whole request, every hop and body read
  std::chrono::milliseconds connect_timeout{0};  // 0: bounded by `timeout` only
  std::size_t body_limit = 2'097'152;     // at most body_limit + 1 bytes are read
  int max_redirects = 0;                  // 0: a redirect is the answer
  RedirectHook redirect_hook;             // consulted before each followed hop
  std::string ca_file;                    // extra trusted CA certificates (PEM)
  AddressRule address_rule = AddressRule::kAny;
};

struct Response {
  long status = 0;
  std::string final_url;
  Headers headers;  // of the final answer, names lower-cased, in arrival order
  std::string body;
  bool body_over_limit = false;  // more than body_limit bytes arrived

  // The first value of a header (name in lower case).
  std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind {
  kBuild,      // the client could not be set up
  kTransport,  // no answer: connection, TLS, time-out, refused address or redirect
  kBodyRead,   // the head arrived, then reading the body failed
};

struct Failure {
  FailureKind kind;
  std::string text;  // the client's text; URLs in it are redacted
};

// Sends the request, following redirects as its hook allows.
std::expected<Response, Failure> perform(const Request& request);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "<code> <reason phrase>".
std::string status_text(long status);

}  // namespace qm::http
