#pragma once

// Serves the embedded front end to both transports (the web view's custom
// scheme and the loopback HTTP server). Every path under the origin yields a
// file: unknown paths fall back to the main page, so client-side routes work.
// HTML pages get fresh nonces, the server's mark and a content security
// policy per response.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/assets.h"

namespace qm::host {

// One directive: its name and its sources in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

using CspPolicy = std::vector<CspDirective>;

std::string render_policy(const CspPolicy& policy);

// The placeholders a page carries where each response puts a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QM_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QM_SCRIPT_NONCE__";
// Where a page carries the mark of the pages this server serves: a page
// finds in it whether the client served it (and will answer it, given its
// token) or a plain file server did, which leaves the placeholder.
inline constexpr std::string_view kPageHostPlaceholder = "__QM_PAGE_HOST__";
inline constexpr std::string_view kPageHostMark = "client";

struct PageResponse {
  int status = 200;
  std::string path;  // the asset that was served
  std::string content_type;
  std::string policy;  // Content-Security-Policy, HTML only
  std::string body;
};

class PageServer {
 public:
  PageServer(const AssetTable& assets, CspPolicy policy) : assets_(assets), policy_(std::move(policy)) {}

  PageResponse serve(std::string_view request_path) const;

  // Headers every response carries besides its type and policy.
  static std::vector<std::pair<std::string, std::string>> common_headers();

 private:
  const AssetEntry* resolve(std::string_view path) const;
  const AssetTable& assets_;
  CspPolicy policy_;
};

std::string content_type_for(std::string_view path);

}  // namespace qm::host
