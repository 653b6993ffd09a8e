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
//     once per process and file;
//   - refuses link-local and unspecified peers (169.254.0.0/16, fe80::/10,
//     0.0.0.0, ::), judged on the address that is actually connected to, so
//     neither DNS nor a redirect can smuggle one in.
// No state is shared between calls except that CA store.
//
// perform sends one request; race sends several at once on the calling
// thread and ends at the first answer its caller accepts.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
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

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                        // sent as given, after the User-Agent
  std::optional<std::string> body;        // sent as the request's content
  std::optional<std::string> user_agent;  // none: no User-Agent header
  std::string proxy;                      // "" = none, else e.g. "http://127.0.0.1:2080"
  bool tunnel = false;                    // through the proxy by CONNECT, plain HTTP too
  std::chrono::milliseconds timeout{15'000};   // whole request, every hop and body read
  std::chrono::milliseconds connect_timeout{0};  // 0: bounded by `timeout` only
  std::size_t body_limit = 2'097'152;     // at most body_limit + 1 bytes are read
  int max_redirects = 0;                  // 0: a redirect is the answer
  RedirectHook redirect_hook;             // consulted before each followed hop
  std::string ca_file;                    // extra trusted CA certificates (PEM)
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
  long status = 0;   // kBodyRead: the status of the head that arrived
};

using Outcome = std::expected<Response, Failure>;

// Sends the request, following redirects as its hook allows.
Outcome perform(const Request& request);

struct RaceResult {
  // The request whose answer `wins` accepted first; nothing when none did.
  std::optional<std::size_t> winner;
  // In request order; nothing for a request still running when the race
  // ended (a winner, the deadline or a stop came first).
  std::vector<std::optional<Outcome>> outcomes;
  bool timed_out = false;  // the longest time-out of the requests passed first
  bool stopped = false;    // `stop` was requested first
};

// Sends all `requests` at once on the calling thread, each as perform would
// but without following redirects (a redirect is an answer) and without
// keeping connections, until `wins` accepts an answer, every request has
// ended, the longest time-out passes or `stop` is requested; the requests
// still running then are dropped.
RaceResult race(const std::vector<Request>& requests, const std::function<bool(const Response&)>& wins,
                std::stop_token stop = {});

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "<code> <reason phrase>".
std::string status_text(long status);

}  // namespace qm::http
