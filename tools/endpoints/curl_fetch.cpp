/*
 * Performs one blocking transfer with certificate checks on and returns everything a test may
 * compare: curl code, error text, status, headers, body, final URL and duration. The two callbacks
 * fill the result while the transfer runs, so a transfer that fails midway still keeps what had
 * arrived.
 */
#include "curl_fetch.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace qm::tools {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  // libcurl passes one complete header line per call. "Content-Type: text/html\r\n" is stored as
  // "content-type" with "text/html"; the status line has no colon and is skipped. A repeated name
  // keeps its last value.
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) headers->clear();  // a new answer in a redirect chain
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a blank value nothing is found, and npos + 1 wraps to 0, which erases the whole string.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*headers)[name] = value;
  }
  return size * count;
}

}  // namespace

FetchResult fetch(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  for (const std::string& header : options.headers) headers = curl_slist_append(headers, header.c_str());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Applies within the total limit, so whichever ends first stops the attempt.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.method == "HEAD") {
    // Setting only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (options.method == "POST") {
    // The data is not copied, so options must outlive the transfer; the explicit size lets it
    // contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  } else if (options.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);

  CURLcode code = curl_easy_perform(h);
  result.curl_code = static_cast<int>(code);
  // libcurl does not fill the buffer for every failure, so the general text for the code stands
  // in. After a success this reads as "No error".
  result.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up on return.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) result.effective_url = effective;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &result.seconds);
  curl_slist_free_all(headers);
  return result;
}

}  // namespace qm::tools
