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
// A `Client` keeps its connections between its requests, so a second
// request to the same host (through the same proxy) reuses the first one's
// connection and TLS session; the free `perform` uses a fresh client each
// time. No state is shared between clients except that CA store.
//
// Streaming: a request with a body sink hands the body to it piece by piece
// instead of collecting it, and the sink may stop the transfer early; a
// request with a body source sends a body produced on demand, so large
// uploads never sit in memory. A client's transfer can be aborted from any
// other thread.
//
// race sends several requests at once on the calling thread and ends at the
// first answer its caller accepts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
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

// Takes one piece of the answer's body (in arrival order); false stops the
// transfer, which then ends as a success with `Response::body_stopped` set.
using BodySink = std::function<bool(std::string_view piece)>;

// Sees the final answer's status and headers before its body; false stops
// the transfer there (a success with `Response::body_stopped` set, nothing
// of the body read). Not called for a redirect that is followed.
using HeadCheck = std::function<bool(long status, const Headers& headers)>;

// Fills the start of `buffer` with the next bytes of the request body and
// answers how many; 0 ends the body.
using BodySource = std::function<std::size_t(std::span<char> buffer)>;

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
  // 0: none. The answer's head must have arrived this long after the start.
  std::chrono::milliseconds head_timeout{0};
  // 0: none. Once the head is in, a body that brings no byte for this long
  // fails the request as timed out.
  std::chrono::milliseconds idle_timeout{0};
  std::size_t body_limit = 2'097'152;     // at most body_limit + 1 bytes are read
  int max_redirects = 0;                  // 0: a redirect is the answer
  RedirectHook redirect_hook;             // consulted before each followed hop
  std::string ca_file;                    // extra trusted CA certificates (PEM)
  HeadCheck head_check;
  // Set: the body goes here instead of Response::body (body_limit is then
  // not applied; the sink decides when it has enough).
  BodySink body_sink;
  // Set (and `body` not): the request carries a body of exactly `body_size` bytes taken from
  // the source (no "Expect: 100-continue" round trip).
  BodySource body_source;
  std::uint64_t body_size = 0;
  // 0: libcurl's default. The largest piece handed to the sink at once.
  std::size_t read_piece = 0;
};

struct Response {
  long status = 0;
  std::string final_url;
  Headers headers;  // of the final answer, names lower-cased, in arrival order
  std::string body;
  bool body_over_limit = false;  // more than body_limit bytes arrived
  bool body_stopped = false;     // the head check or the body sink stopped the transfer
  long new_connections = 0;      // connections this request had to open (0: it reused one)

  // The first value of a header (name in lower case).
  std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind {
  kBuild,      // the client could not be set up
  kTransport,  // no answer: connection, TLS, time-out, refused address or redirect
  kBodyRead,   // the head arrived, then reading the body failed
};

// What stopped a transfer, for the user's message; the client's own text
// stays for the log.
enum class TransportReason {
  kOther,
  kRefused,          // nothing listens there, or a firewall said no
  kTimedOut,         // the request, its connect or a read ran out of time
  kNameNotResolved,  // the host (or the proxy) has no address
  kTls,              // the TLS handshake or the certificate check failed
  kTooLarge,         // the answer's headers passed their limit
  kDropped,          // the connection broke off or brought nothing
  kAddressRefused,   // the peer's address is link-local or unspecified
};

struct Failure {
  FailureKind kind;
  std::string text;  // the client's text; URLs in it are redacted
  // The innermost cause alone, without the URL: "Connection refused", ...
  std::string cause;
  bool timed_out = false;  // a time-out of the request, its connect or a read
  bool aborted = false;    // Client::abort ended it
  long status = 0;         // kBodyRead: the status of the head that arrived
  TransportReason reason = TransportReason::kOther;
};

// The message key of a failure's reason ("native.transportRefused", ...),
// a text the page puts into the user's language; a time-out flagged on the
// failure counts as one whatever its reason.
const char* transport_failure_key(const Failure& failure);

using Outcome = std::expected<Response, Failure>;

// Requests one after another (never two at once) over connections kept
// between them. abort() is the one member that is safe from other threads.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following redirects as its hook allows. Blocks.
  Outcome perform(const Request& request);

  // From any thread: the transfer in progress ends at once as an aborted
  // failure, and so does every later request of this client.
  void abort();
  bool aborted() const { return aborted_.load(); }

 private:
  struct Multi;
  std::unique_ptr<Multi> multi_;
  std::atomic<bool> aborted_{false};
};

// Loads the trusted certificates for `ca_file` (see Request::ca_file) now,
// so a later request's timing does not include it. Never fails; a file that
// cannot be loaded fails the requests that name it.
void load_trust(const std::string& ca_file);

// One request on a client of its own.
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
// still running then are dropped. The head and idle time-outs, body sinks
// and sources are not used by a race.
RaceResult race(const std::vector<Request>& requests, const std::function<bool(const Response&)>& wins,
                std::stop_token stop = {});

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "<code> <reason phrase>".
std::string status_text(long status);

}  // namespace qm::http
