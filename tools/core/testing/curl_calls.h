#pragma once

// libcurl calls for the tests: one request, optionally through a proxy, with a
// total time limit; an optional data callback can end a transfer early.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core::testing {

struct CurlRequest {
  std::string url;
  std::string proxy;    // "" = none ("http://127.0.0.1:p", "socks5h://127.0.0.1:p")
  bool tunnel = false;  // HTTP proxy with CONNECT
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  long timeout_ms = 10000;
  // Sees each piece of the body; false ends the transfer.
  std::function<bool(std::string_view)> on_data;
};

struct CurlAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  long proxy_error = 0;   // CURLINFO_PROXY_ERROR (SOCKS replies)
  long connect_code = 0;  // CURLINFO_HTTP_CONNECTCODE (the CONNECT answer)
};

CurlAnswer curl_perform(const CurlRequest& request);

// A controller call with the bearer secret ("" sends no Authorization).
CurlAnswer controller_call(std::uint16_t port, const std::string& secret, const std::string& method,
                           const std::string& path, const std::string& body = {});

}  // namespace qm::core::testing
