/*
 * Performs one blocking libcurl request per call on a fresh handle and gathers body, status and
 * proxy results in a CurlAnswer. During the transfer on_write fills the answer through a Sink,
 * which borrows both the answer and the request's callback. controller_call builds a loopback
 * request and goes the same way.
 */
#include "testing/curl_calls.h"

#include <mutex>

namespace qm::core::testing {

namespace {

struct Sink {
  std::string* body;
  const std::function<bool(std::string_view)>* on_data;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view piece(data, size * count);
  sink->body->append(piece);
  // An empty std::function must not be called. Returning 0 for a non-empty piece makes libcurl end
  // the transfer with CURLE_WRITE_ERROR; the refused piece is already in the body.
  if (*sink->on_data && !(*sink->on_data)(piece)) return 0;
  return piece.size();
}

}  // namespace

CurlAnswer curl_perform(const CurlRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  Sink sink{&answer.body, &request.on_data};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Always explicit: an unset proxy would fall back to the environment's.
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  // The star exempts every host when no proxy is given. With a proxy the list is set too, so that
  // a no_proxy variable cannot send loopback targets around it.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, request.proxy.empty() ? "*" : "");
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, request.tunnel ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Replaces only the method word; setting a body below is what makes libcurl send one, so PUT or
  // PATCH can carry it.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    // The explicit size keeps bodies with NUL bytes whole. libcurl does not copy the data, so
    // request must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &answer.proxy_error);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &answer.connect_code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

CurlAnswer controller_call(std::uint16_t port, const std::string& secret, const std::string& method,
                           const std::string& path, const std::string& body) {
  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.method = method;
  request.body = body;
  if (!secret.empty()) request.headers.push_back("Authorization: Bearer " + secret);
  // Without this header libcurl would label the body as form data.
  if (!body.empty()) request.headers.push_back("Content-Type: application/json");
  request.timeout_ms = 5000;
  return curl_perform(request);
}

}  // namespace qm::core::testing
