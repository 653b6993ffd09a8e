#include "net/curl_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <openssl/ssl.h>

#include "base/strings.h"
#include "net/url_check.h"

namespace qm::http::transfer {
namespace {

constexpr std::size_t kMaxHeaderBytes = 65'536;
constexpr std::size_t kMaxHeaderCount = 128;

CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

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

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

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

std::unexpected<Failure> failure(FailureKind kind, std::string text, const std::string& url, long status) {
  Failure f{kind, text + " (" + redact_url(url) + ")", text};
  if (kind == FailureKind::kBodyRead) f.status = status;
  return std::unexpected(std::move(f));
}

std::unexpected<Failure> timed_out(FailureKind kind, std::string text, const std::string& url, long status) {
  auto f = failure(kind, std::move(text), url, status);
  f.error().timed_out = true;
  f.error().reason = TransportReason::kTimedOut;
  return f;
}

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

}  // namespace qm::http::transfer
