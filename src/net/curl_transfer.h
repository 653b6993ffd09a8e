#pragma once

// What the blocking and the async HTTP clients share: one easy handle's
// set-up and callbacks, the trust stores, and how a finished transfer
// becomes a response or a failure. Used by net's own clients only; other
// areas go through http_client.h or async_http_client.h.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "net/http_client.h"

namespace qm::http::transfer {

using Clock = std::chrono::steady_clock;

// How often a running transfer looks at its abort flag and its caller's
// head and idle time-outs.
inline constexpr std::chrono::milliseconds kPollStep{100};

enum class DriveOutcome { kDone, kAborted, kHeadTimeout, kIdleTimeout };

// One hop's transfer state, shared with the libcurl callbacks.
struct Hop {
  const Request* request = nullptr;
  bool may_follow = false;
  long status = 0;
  bool head_done = false;
  bool skip_body = false;
  bool sink_stopped = false;
  bool header_overflow = false;
  std::size_t header_bytes = 0;
  Clock::time_point last_byte;  // of the body, or the head's end
  std::string refused_address;
  Response response;
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// libcurl's global set-up, once per process; safe from any thread.
void curl_ready();

// The trust store of every TLS handshake: the system's certificates plus
// `ca_file`. Built once per file and kept for the life of the process;
// nullptr when the file cannot be loaded.
X509_STORE* shared_store(const std::string& ca_file);

bool is_redirect(long status);

// The request's header lines as libcurl takes them.
HeaderList build_headers(const Request& request);

// Sets `h` up for one hop of `request` to `url`; `hop`, `headers` and
// `error` (CURL_ERROR_SIZE bytes) must outlive the transfer.
void configure(CURL* h, const Request& request, const std::string& url, Hop& hop, curl_slist* headers,
               X509_STORE* store, std::chrono::milliseconds remaining, char* error);

// A failure whose detail names the redacted `url`.
std::unexpected<Failure> failure(FailureKind kind, std::string text, const std::string& url, long status = 0);
std::unexpected<Failure> timed_out(FailureKind kind, std::string text, const std::string& url, long status = 0);

// The hop's outcome once libcurl has finished it with `code`.
std::expected<Hop, Failure> finish_hop(CURL* curl, Hop& hop, const std::string& url, CURLcode code, const char* error);

}  // namespace qm::http::transfer
