#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/message_keys.h"
#include "base/strings.h"
#include "net/async_http_client.h"
#include "net/url_check.h"

namespace qm::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = 65'536;
constexpr std::size_t kMaxHeaderCount = 128;

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trust store of every TLS handshake: the system's certificates plus the
// extra file. Built once per file and shared, so certificate parsing never
// lands inside a request; stores are kept for the life of the process.
X509_STORE* shared_store(const std::string& ca_file) {
  // Never destroyed: requests may still run on other threads at exit, and
  // the stores stay reachable for the leak checker.
  static std::mutex* mutex = new std::mutex;
  static auto* stores = new std::map<std::string, X509_STORE*>;
  std::lock_guard lock(*mutex);
  if (auto it = stores->find(ca_file); it != stores->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (!ca_file.empty() && X509_STORE_load_file(store, ca_file.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  stores->emplace(ca_file, store);
  return store;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each answer (an interim 1xx included) starts its own header set.
    hop->response.headers.clear();
    hop->header_bytes = 0;
    std::size_t space = line.find(' ');
    hop->status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (hop->status >= 200) {
      hop->head_done = true;
      hop->last_byte = Clock::now();
      bool followed = hop->may_follow && is_redirect(hop->status) && hop->response.header("location");
      if (hop->request->head_check && !followed && !hop->request->head_check(hop->status, hop->response.headers)) {
        hop->sink_stopped = true;
        return 0;
      }
    }
    return line.size();
  }
  hop->header_bytes += line.size();
  if (hop->header_bytes > kMaxHeaderBytes || hop->response.headers.size() >= kMaxHeaderCount) {
    hop->header_overflow = true;
    return 0;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  hop->response.headers.emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = size * count;
  hop->last_byte = Clock::now();
  // The body of a redirect that will be followed is of no use.
  if (hop->may_follow && is_redirect(hop->status) && hop->response.header("location")) {
    hop->skip_body = true;
    return 0;
  }
  if (hop->request->body_sink) {
    if (hop->request->body_sink(std::string_view(data, n))) return n;
    hop->sink_stopped = true;
    return 0;
  }
  std::string& body = hop->response.body;
  std::size_t room = hop->request->body_limit - body.size();
  if (n > room) {
    body.append(data, room);
    hop->response.body_over_limit = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  return hop->request->body_source(std::span<char>(buffer, size * count));
}

// Sees the address that is about to be connected to, after resolution and
// before any packet leaves, on every hop.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  char text[INET6_ADDRSTRLEN] = "";
  if (address->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
  } else if (address->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
  }
  if (is_refused_provider_address(text)) {
    hop->refused_address = text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList build_headers(const Request& request) {
  curl_slist* list = nullptr;
  bool caller_agent = std::any_of(request.headers.begin(), request.headers.end(),
                                  [](const auto& h) { return lower_ascii(h.first) == "user-agent"; });
  auto add_line = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  // "name;" is libcurl's way of sending a header with an empty value.
  auto add = [&](const std::string& name, const std::string& value) {
    add_line(value.empty() ? name + ";" : name + ": " + value);
  };
  if (request.user_agent && !caller_agent) add("User-Agent", *request.user_agent);
  for (const auto& [name, value] : request.headers) add(name, value);
  // A body goes out at once: waiting for "100 Continue" would cost a round
  // trip (or a second) per request.
  if (request.body || request.body_source) add_line("Expect:");
  return HeaderList(list, curl_slist_free_all);
}

void configure_body(CURL* h, const Request& request, Hop& hop) {
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body_source) {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &hop);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void configure(CURL* h, const Request& request, const std::string& url, Hop& hop, curl_slist* headers,
               X509_STORE* store, std::chrono::milliseconds remaining, char* error) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Explicit, always: an unset proxy would fall back to http_proxy and
  // friends, and an unset exception list to NO_PROXY, which could send a
  // request meant for the proxy around it.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (request.tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.read_piece > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.read_piece));
  configure_body(h, request, hop);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The shared store replaces libcurl's per-handle load of the bundle.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
}

std::unexpected<Failure> failure(FailureKind kind, std::string text, const std::string& url, long status = 0) {
  Failure f{kind, text + " (" + redact_url(url) + ")", text};
  if (kind == FailureKind::kBodyRead) f.status = status;
  return std::unexpected(std::move(f));
}

std::unexpected<Failure> timed_out(FailureKind kind, std::string text, const std::string& url, long status = 0) {
  auto f = failure(kind, std::move(text), url, status);
  f.error().timed_out = true;
  f.error().reason = TransportReason::kTimedOut;
  return f;
}

TransportReason reason_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return TransportReason::kRefused;
    case CURLE_OPERATION_TIMEDOUT: return TransportReason::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportReason::kNameNotResolved;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return TransportReason::kTls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return TransportReason::kDropped;
    default: return TransportReason::kOther;
  }
}

}  // namespace

// The multi handle of a client: its connection cache outlives each request,
// which is what lets the next request reuse a connection.
struct Client::Multi {
  Multi() {
    curl_ready();
    handle = curl_multi_init();
  }
  CURLM* handle = nullptr;
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

namespace {

constexpr std::chrono::milliseconds kPollStep{100};

enum class DriveOutcome { kDone, kAborted, kHeadTimeout, kIdleTimeout };

// Runs one easy handle on `multi` to its end, waking for aborts and the
// caller's own deadlines.
DriveOutcome drive(CURLM* multi, CURL* easy, const Request& request, Hop& hop, const std::atomic<bool>& aborted,
              CURLcode& code) {
  const auto start = Clock::now();
  curl_multi_add_handle(multi, easy);
  DriveOutcome outcome = DriveOutcome::kDone;
  code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode m = curl_multi_perform(multi, &running);
    if (m != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        code = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    auto now = Clock::now();
    if (aborted.load()) {
      outcome = DriveOutcome::kAborted;
      break;
    }
    if (!hop.head_done && request.head_timeout.count() > 0 && now - start >= request.head_timeout) {
      outcome = DriveOutcome::kHeadTimeout;
      break;
    }
    if (hop.head_done && request.idle_timeout.count() > 0 && now - hop.last_byte >= request.idle_timeout) {
      outcome = DriveOutcome::kIdleTimeout;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return outcome;
}

}  // namespace

Client::Client() : multi_(std::make_unique<Multi>()) {}

Client::~Client() = default;

void Client::abort() {
  aborted_.store(true);
  if (multi_->handle) curl_multi_wakeup(multi_->handle);
}

namespace {

// The hop's outcome once libcurl has finished it with `code`.
std::expected<Hop, Failure> finish_hop(CURL* curl, Hop& hop, const std::string& url, CURLcode code, const char* error) {
  hop.response.status = hop.status;
  hop.response.final_url = url;
  hop.response.body_stopped = hop.sink_stopped;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &hop.response.new_connections);
  // A callback of ours ended the transfer: whatever libcurl calls that, it
  // is the answer we asked for.
  bool stopped_on_purpose = hop.skip_body || hop.sink_stopped || hop.response.body_over_limit;
  if (code == CURLE_OK || stopped_on_purpose) {
    return std::move(hop);
  }
  if (!hop.refused_address.empty()) {
    auto f = failure(FailureKind::kTransport,
                     "refused to connect to link-local or unspecified address " + hop.refused_address, url);
    f.error().reason = TransportReason::kAddressRefused;
    return f;
  }
  if (hop.header_overflow) {
    auto f = failure(FailureKind::kTransport, "response headers too large", url);
    f.error().reason = TransportReason::kTooLarge;
    return f;
  }
  const FailureKind late = hop.head_done ? FailureKind::kBodyRead : FailureKind::kTransport;
  std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) return timed_out(late, text, url, hop.status);
  auto f = failure(late, text, url, hop.status);
  f.error().reason = reason_of(code);
  // A proxy that answered its tunnel request with an error status, or whose
  // SOCKS handshake failed, refused the connection: libcurl names the first
  // a read error and the second a proxy error.
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code >= 300 || code == CURLE_PROXY) f.error().reason = TransportReason::kRefused;
  return f;
}

// One request without following anything.
std::expected<Hop, Failure> send_hop(CURLM* multi, const std::atomic<bool>& aborted, const Request& request,
                                     const std::string& url, X509_STORE* store, std::chrono::milliseconds remaining,
                                     bool may_follow) {
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl || !multi) return std::unexpected(Failure{FailureKind::kBuild, "curl_easy_init failed", "curl_easy_init failed"});
  HeaderList headers = build_headers(request);
  Hop hop;
  hop.request = &request;
  hop.may_follow = may_follow;
  char error[CURL_ERROR_SIZE] = "";
  configure(curl.get(), request, url, hop, headers.get(), store, remaining, error);
  CURLcode code = CURLE_OK;
  DriveOutcome outcome = drive(multi, curl.get(), request, hop, aborted, code);
  const FailureKind late = hop.head_done ? FailureKind::kBodyRead : FailureKind::kTransport;
  switch (outcome) {
    case DriveOutcome::kAborted: {
      auto f = failure(late, "request aborted", url, hop.status);
      f.error().aborted = true;
      return f;
    }
    case DriveOutcome::kHeadTimeout: return timed_out(FailureKind::kTransport, "no answer in time", url);
    case DriveOutcome::kIdleTimeout: return timed_out(FailureKind::kBodyRead, "the body stalled", url, hop.status);
    case DriveOutcome::kDone: break;
  }
  return finish_hop(curl.get(), hop, url, code, error);
}

// One request of a race: the handle and everything its callbacks point at,
// so it never moves once configured.
struct RaceTransfer {
  CurlHandle curl{nullptr, curl_easy_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  Hop hop;
  std::string url;
  char error[CURL_ERROR_SIZE] = "";
};

// The handles of one race, taken out of the multi handle before either goes.
struct RaceHandles {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{curl_multi_init(), curl_multi_cleanup};
  std::vector<std::unique_ptr<RaceTransfer>> transfers;
  ~RaceHandles() {
    for (const auto& t : transfers) {
      if (t && t->curl && multi) curl_multi_remove_handle(multi.get(), t->curl.get());
    }
  }
};

}  // namespace

const char* transport_failure_key(const Failure& failure) {
  if (failure.timed_out) return keys::kTransportTimedOut;
  switch (failure.reason) {
    case TransportReason::kRefused: return keys::kTransportRefused;
    case TransportReason::kTimedOut: return keys::kTransportTimedOut;
    case TransportReason::kNameNotResolved: return keys::kTransportNameNotResolved;
    case TransportReason::kTls: return keys::kTransportTls;
    case TransportReason::kTooLarge: return keys::kTransportTooLarge;
    case TransportReason::kDropped: return keys::kTransportDropped;
    case TransportReason::kAddressRefused: return keys::kTransportAddressRefused;
    case TransportReason::kOther: break;
  }
  return keys::kTransportFailed;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Outcome Client::perform(const Request& request) {
  X509_STORE* store = shared_store(request.ca_file);
  if (!store) {
    return std::unexpected(Failure{FailureKind::kBuild, "cannot load the trusted CA certificates",
                                   "cannot load the trusted CA certificates"});
  }
  Result<ParsedUrl> current = parse_absolute_url(request.url);
  if (!current) return failure(FailureKind::kBuild, "invalid URL", request.url);
  const auto deadline = Clock::now() + request.timeout;
  std::vector<std::string> requested;
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return timed_out(FailureKind::kTransport, "request timed out", current->href);
    requested.push_back(current->href);
    if (aborted_.load()) {
      auto f = failure(FailureKind::kTransport, "request aborted", current->href);
      f.error().aborted = true;
      return f;
    }
    auto hop = send_hop(multi_->handle, aborted_, request, current->href, store, remaining, request.max_redirects > 0);
    if (!hop) return std::unexpected(std::move(hop).error());
    std::optional<std::string> location = hop->response.header("location");
    if (request.max_redirects <= 0 || !is_redirect(hop->response.status) || !location) {
      return std::move(hop->response);
    }
    Result<ParsedUrl> target = resolve_url(*current, *location);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return failure(FailureKind::kTransport, "invalid redirect location", current->href);
    }
    if (static_cast<int>(requested.size()) > request.max_redirects) {
      return failure(FailureKind::kTransport, "too many redirects", current->href);
    }
    if (request.redirect_hook) {
      if (auto refusal = request.redirect_hook(RedirectAttempt{target->href, requested})) {
        return failure(FailureKind::kTransport, *refusal, target->href);
      }
    }
    current = std::move(target);
  }
}

void load_trust(const std::string& ca_file) {
  curl_ready();
  (void)shared_store(ca_file);
}

Outcome perform(const Request& request) {
  Client client;
  return client.perform(request);
}

RaceResult race(const std::vector<Request>& requests, const std::function<bool(const Response&)>& wins,
                std::stop_token stop) {
  curl_ready();
  RaceResult result;
  result.outcomes.resize(requests.size());
  RaceHandles race;
  race.transfers.resize(requests.size());
  std::chrono::milliseconds longest{0};
  for (const Request& request : requests) longest = std::max(longest, request.timeout);
  const auto deadline = Clock::now() + longest;

  std::size_t running = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    X509_STORE* store = shared_store(request.ca_file);
    Result<ParsedUrl> url = parse_absolute_url(request.url);
    if (!store || !url) {
      result.outcomes[i] = store ? failure(FailureKind::kBuild, "invalid URL", request.url)
                                 : std::unexpected(Failure{FailureKind::kBuild, "cannot load the trusted CA certificates",
                                                           "cannot load the trusted CA certificates"});
      continue;
    }
    auto t = std::make_unique<RaceTransfer>();
    t->curl.reset(curl_easy_init());
    if (!race.multi || !t->curl) {
      result.outcomes[i] = std::unexpected(Failure{FailureKind::kBuild, "curl handles could not be made",
                                                   "curl handles could not be made"});
      continue;
    }
    t->headers = build_headers(request);
    t->hop.request = &request;
    t->hop.may_follow = false;
    t->url = url->href;
    configure(t->curl.get(), request, t->url, t->hop, t->headers.get(), store, request.timeout, t->error);
    // One answer each; a connection kept for reuse would outlive the race.
    curl_easy_setopt(t->curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(t->curl.get(), CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_multi_add_handle(race.multi.get(), t->curl.get());
    race.transfers[i] = std::move(t);
    ++running;
  }
  if (running == 0) return result;

  // A stop wakes the wait below at once instead of at its next time-out.
  std::stop_callback wake(stop, [multi = race.multi.get()] { curl_multi_wakeup(multi); });
  while (running > 0) {
    if (stop.stop_requested()) {
      result.stopped = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int still_running = 0;
    curl_multi_perform(race.multi.get(), &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(race.multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* tag = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
      auto i = reinterpret_cast<std::size_t>(tag);
      RaceTransfer& t = *race.transfers[i];
      auto hop = finish_hop(t.curl.get(), t.hop, t.url, message->data.result, t.error);
      --running;
      if (!hop) {
        result.outcomes[i] = std::unexpected(std::move(hop).error());
        continue;
      }
      result.outcomes[i] = std::move(hop->response);
      if (wins && wins(**result.outcomes[i])) {
        result.winner = i;
        return result;
      }
    }
    if (running == 0) break;
    int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
    curl_multi_poll(race.multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  return result;
}

}  // namespace qm::http

namespace qm::http {

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace qm::http

// ---- AsyncClient ----

namespace qm::http {

namespace asio = boost::asio;

namespace {

// One socket curl asked us to watch. The descriptor is curl's: it is
// released, never closed, when curl lets go of the socket.
struct Watch {
  explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
};

// A request in flight: the coroutine waits on `done` until curl reports the
// transfer finished (or the client is aborted, `finished` then unset).
struct Transfer {
  explicit Transfer(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  bool finished = false;
  CURLcode code = CURLE_OK;
};

}  // namespace

// The multi handle and what it watches; every member is touched on the
// client's executor only, except `aborted`.
struct AsyncClient::Driver : std::enable_shared_from_this<Driver> {
  explicit Driver(asio::any_io_executor executor_in) : executor(std::move(executor_in)), timer(executor) {
    curl_ready();
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Driver() { close(); }

  // Lets go of every socket and the multi handle; later callbacks do
  // nothing. Handlers still queued keep the driver alive and find it closed.
  void close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [socket, watch] : watches) release(*watch);
    watches.clear();
  }

  static void release(Watch& watch) {
    watch.wanted = 0;
    // Cancels the waits; the socket stays curl's.
    if (watch.descriptor.is_open()) (void)watch.descriptor.release();
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watches.find(socket); it != self->watches.end()) {
        release(*it->second);
        self->watches.erase(it);
      }
      return 0;
    }
    if (self->closed) return 0;
    std::shared_ptr<Watch>& watch = self->watches[socket];
    if (!watch) {
      watch = std::make_shared<Watch>(self->executor);
      boost::system::error_code ec;
      watch->descriptor.assign(socket, ec);
      if (ec) {
        self->watches.erase(socket);
        return -1;  // curl fails the transfer
      }
    }
    watch->wanted = what;
    self->arm(socket, watch);
    return 0;
  }

  static int on_timer(CURLM*, long millis, void* user) {
    auto* self = static_cast<Driver*>(user);
    if (self->closed) return 0;
    if (millis < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(millis));
    // curl may not be re-entered from its own callback: the action runs as
    // a handler of its own even for a zero wait.
    self->timer.async_wait([self = self->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for each direction curl wants and is not yet waited for.
  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    arm_one(socket, watch, CURL_POLL_IN);
    arm_one(socket, watch, CURL_POLL_OUT);
  }

  void arm_one(curl_socket_t socket, const std::shared_ptr<Watch>& watch, int direction) {
    bool& waiting = direction == CURL_POLL_IN ? watch->reading : watch->writing;
    if (!(watch->wanted & direction) || waiting || !watch->descriptor.is_open()) return;
    waiting = true;
    auto ready = [self = shared_from_this(), socket, watch, direction](boost::system::error_code ec) {
      (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
      if (ec || self->closed || !watch->descriptor.is_open() || !(watch->wanted & direction)) return;
      self->act(socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      self->arm(socket, watch);
    };
    // The context watches sockets edge-triggered, and curl may leave bytes
    // unread after an action: a socket that is ready already is acted on
    // now rather than waited for, since no new edge may ever come.
    pollfd probe{socket, static_cast<short>(direction == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(executor, [ready] { ready({}); });
      return;
    }
    watch->descriptor.async_wait(direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                           : asio::posix::descriptor_base::wait_write,
                                 std::move(ready));
  }

  void act(curl_socket_t socket, int mask) {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, socket, mask, &running);
    collect();
  }

  // Hands every finished transfer its result.
  void collect() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(message->easy_handle);
      if (it == transfers.end()) continue;
      it->second->finished = true;
      it->second->code = message->data.result;
      it->second->done.cancel();
    }
  }

  void wake_all() {
    for (auto& [easy, transfer] : transfers) transfer->done.cancel();
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;  // curl's own time-outs
  CURLM* multi = nullptr;
  bool closed = false;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<CURL*, Transfer*> transfers;
  std::atomic<bool> aborted{false};
};

AsyncClient::AsyncClient(asio::any_io_executor executor) : driver_(std::make_shared<Driver>(std::move(executor))) {}

AsyncClient::~AsyncClient() { driver_->close(); }

void AsyncClient::abort() {
  driver_->aborted.store(true);
  asio::post(driver_->executor, [driver = driver_] { driver->wake_all(); });
}

bool AsyncClient::aborted() const { return driver_->aborted.load(); }

namespace {

// Everything one request of an AsyncClient needs while it runs, on the heap
// so that libcurl's pointers into it never move and no coroutine frame
// holds strings of its own.
struct AsyncRequest {
  Request request;
  std::string url;
  CurlHandle curl{nullptr, curl_easy_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  Hop hop;
  char error[CURL_ERROR_SIZE] = "";
  std::optional<Failure> refused;
};

// The request set up, or `refused` set when it cannot be sent.
std::unique_ptr<AsyncRequest> prepare(Request request, bool aborted, bool have_multi) {
  auto prepared = std::make_unique<AsyncRequest>();
  auto refuse = [&prepared](std::unexpected<Failure> f) {
    prepared->refused = std::move(f).error();
    return std::move(prepared);
  };
  X509_STORE* store = shared_store(request.ca_file);
  if (!store) {
    return refuse(std::unexpected(Failure{FailureKind::kBuild, "cannot load the trusted CA certificates",
                                          "cannot load the trusted CA certificates"}));
  }
  Result<ParsedUrl> url = parse_absolute_url(request.url);
  if (!url) return refuse(failure(FailureKind::kBuild, "invalid URL", request.url));
  if (aborted) {
    auto f = failure(FailureKind::kTransport, "request aborted", url->href);
    f.error().aborted = true;
    return refuse(std::move(f));
  }
  prepared->request = std::move(request);
  prepared->url = url->href;
  prepared->curl.reset(curl_easy_init());
  if (!prepared->curl || !have_multi) {
    return refuse(std::unexpected(Failure{FailureKind::kBuild, "curl_easy_init failed", "curl_easy_init failed"}));
  }
  prepared->headers = build_headers(prepared->request);
  prepared->hop.request = &prepared->request;
  configure(prepared->curl.get(), prepared->request, prepared->url, prepared->hop, prepared->headers.get(), store,
            prepared->request.timeout, prepared->error);
  return prepared;
}

Outcome conclude(AsyncRequest& prepared, bool finished, CURLcode code) {
  if (!finished) {
    Hop& hop = prepared.hop;
    auto f = failure(hop.head_done ? FailureKind::kBodyRead : FailureKind::kTransport, "request aborted",
                     prepared.url, hop.status);
    f.error().aborted = true;
    return f;
  }
  auto done = finish_hop(prepared.curl.get(), prepared.hop, prepared.url, code, prepared.error);
  if (!done) return std::unexpected(std::move(done).error());
  return std::move(done->response);
}

}  // namespace

namespace {

// When the request's head or idle time-out falls due next, from what has
// arrived so far (never, without either).
Clock::time_point next_time_out(const AsyncRequest& held, Clock::time_point start) {
  const Request& request = held.request;
  if (!held.hop.head_done) {
    return request.head_timeout.count() > 0 ? start + request.head_timeout : Clock::time_point::max();
  }
  return request.idle_timeout.count() > 0 ? held.hop.last_byte + request.idle_timeout : Clock::time_point::max();
}

// When to look again: at the next time-out, or, while the head is still
// awaited by a request with an idle time-out, a step later at most, since
// the head's end starts that time-out and nothing wakes the wait for it.
Clock::time_point next_look(const AsyncRequest& held, Clock::time_point start) {
  Clock::time_point due = next_time_out(held, start);
  if (held.hop.head_done || held.request.idle_timeout.count() <= 0) return due;
  return std::min(due, Clock::now() + std::min(held.request.idle_timeout, kPollStep));
}

}  // namespace

asio::awaitable<Outcome> AsyncClient::perform(Request request) {
  std::shared_ptr<Driver> driver = driver_;
  std::unique_ptr<AsyncRequest> held = prepare(std::move(request), driver->aborted.load(), driver->multi != nullptr);
  if (held->refused) co_return std::unexpected(std::move(*held->refused));
  CURL* easy = held->curl.get();
  auto transfer = std::make_unique<Transfer>(driver->executor);
  driver->transfers.emplace(easy, transfer.get());
  const Clock::time_point start = Clock::now();
  curl_multi_add_handle(driver->multi, easy);
  std::optional<DriveOutcome> late;
  // Woken by collect (finished), by abort, by the caller's cancellation, or
  // when a head or idle time-out may have come: bytes that arrived since
  // the wait began push that one back, and the wait goes on.
  for (;;) {
    transfer->done.expires_at(next_look(*held, start));
    auto [ec] = co_await transfer->done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (transfer->finished || ec || driver->aborted.load()) break;
    if (Clock::now() < next_time_out(*held, start)) continue;
    late = held->hop.head_done ? DriveOutcome::kIdleTimeout : DriveOutcome::kHeadTimeout;
    break;
  }
  driver->transfers.erase(easy);
  if (driver->multi) curl_multi_remove_handle(driver->multi, easy);
  if (late == DriveOutcome::kHeadTimeout) co_return timed_out(FailureKind::kTransport, "no answer in time", held->url);
  if (late == DriveOutcome::kIdleTimeout) {
    co_return timed_out(FailureKind::kBodyRead, "the body stalled", held->url, held->hop.status);
  }
  co_return conclude(*held, transfer->finished, transfer->code);
}

}  // namespace qm::http
