#pragma once

// libcurl's URL handle, owned: parsing, resolving and reading a URL's parts
// with libcurl's own rules (the ones its transfers apply). One handle is
// used by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace qm {

class CurlUrl {
 public:
  // An empty handle; false from valid() when libcurl had no memory for it.
  CurlUrl();

  bool valid() const { return handle_ != nullptr; }

  // Sets one part; for CURLUPART_URL a relative `value` is resolved against
  // the URL held. False when libcurl refuses it (the URL stays as it was).
  bool set(CURLUPart part, std::string_view value, unsigned flags = 0);
  // One part as libcurl prints it; nothing when the URL has no such part.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const;

 private:
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle_;
};

// `text` parsed as an absolute URL; nothing when libcurl refuses it.
std::optional<CurlUrl> parse_curl_url(std::string_view text, unsigned flags = 0);

}  // namespace qm
