/*
 * Wraps libcurl's URL calls so that their handle and strings are released automatically.
 */
#include "net/curl_url.h"

namespace qm {

CurlUrl::CurlUrl() : handle_(curl_url(), curl_url_cleanup) {}

bool CurlUrl::set(CURLUPart part, std::string_view value, unsigned flags) {
  if (!handle_) return false;
  // libcurl takes a terminated string, which a string_view does not promise.
  std::string owned(value);
  return curl_url_set(handle_.get(), part, owned.c_str(), flags) == CURLUE_OK;
}

std::optional<std::string> CurlUrl::get(CURLUPart part, unsigned flags) const {
  char* value = nullptr;
  if (!handle_ || curl_url_get(handle_.get(), part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  // The text was allocated by libcurl and must go back through curl_free.
  curl_free(value);
  return out;
}

std::optional<CurlUrl> parse_curl_url(std::string_view text, unsigned flags) {
  CurlUrl url;
  if (!url.set(CURLUPART_URL, text, flags)) return std::nullopt;
  return url;
}

}  // namespace qm
