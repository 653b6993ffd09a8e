/*
 * Turns a request path into a complete page response. The path loses its query and one trailing
 * slash, is looked up in the asset table with fallbacks, and the asset is decompressed. Assets
 * other than HTML leave at that point unchanged. In HTML the placeholders are filled first,
 * because the nonces made while filling them must then be listed in that response's policy.
 */
#include "host/page_server.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/random.h"

namespace qm::host {

std::string render_policy(const CspPolicy& policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  // Matching is case-sensitive and takes the first suffix that fits; a path with no listed suffix
  // becomes application/octet-stream.
  static constexpr Type kTypes[] = {
      {".html", "text/html"},     {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},       {".png", "image/png"},       {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".webp", "image/webp"},
  };
  for (const Type& t : kTypes) {
    if (path.ends_with(t.ext)) return std::string(t.type);
  }
  return "application/octet-stream";
}

// Tries the exact path, then path.html, then path/index.html, and last the main page. Null
// therefore means that the table lacks "/index.html" too.
const AssetEntry* PageServer::resolve(std::string_view path) const {
  if (const AssetEntry* e = assets_.find(path)) return e;
  std::string candidate(path);
  if (const AssetEntry* e = assets_.find(candidate + ".html")) return e;
  if (const AssetEntry* e = assets_.find(candidate + "/index.html")) return e;
  return assets_.find("/index.html");
}

PageResponse PageServer::serve(std::string_view request_path) const {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // "/speed/" becomes "/speed" and finds "/speed.html"; "/" becomes empty and finds "/index.html".
  if (path.ends_with('/')) path.remove_suffix(1);

  PageResponse response;
  const AssetEntry* entry = resolve(path);
  if (!entry) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  Result<std::string> bytes = AssetTable::decompress(*entry);
  if (!bytes) {
    response.status = 500;
    response.content_type = "text/plain";
    return response;
  }
  // Path and type come from the asset found, not from the request: "/speed" has no suffix but is
  // answered as text/html.
  response.path = std::string(entry->path);
  response.content_type = content_type_for(entry->path);
  if (!entry->path.ends_with(".html")) {
    response.body = std::move(*bytes);
    return response;
  }

  std::vector<std::string> style_nonces, script_nonces;
  // Each call of the inner lambda records the number it returns, so the vector ends up with one
  // nonce per placeholder replaced.
  auto fresh = [](std::vector<std::string>& into) {
    return [&into] {
      into.push_back(std::to_string(platform::random_u64()));
      return into.back();
    };
  };
  std::string body = replace_each(*bytes, kStyleNoncePlaceholder, fresh(style_nonces));
  body = replace_each(body, kScriptNoncePlaceholder, fresh(script_nonces));
  response.body = replace_each(body, kPageHostPlaceholder, [] { return std::string(kPageHostMark); });

  // A copy per response, so nonces never pile up in the stored policy.
  CspPolicy policy = policy_;
  auto extend = [&policy](std::string_view name, const std::vector<std::string>& nonces,
                          std::span<const std::string_view> hashes) {
    // With nothing to add, the directive keeps its stored sources and gains no 'self'. A directive
    // absent from the policy is not created.
    if (nonces.empty() && hashes.empty()) return;
    for (CspDirective& d : policy) {
      if (d.name != name) continue;
      if (std::find(d.sources.begin(), d.sources.end(), "'self'") == d.sources.end()) d.sources.push_back("'self'");
      for (const std::string& n : nonces) d.sources.push_back("'nonce-" + n + "'");
      for (std::string_view h : hashes) d.sources.emplace_back(h);
    }
  };
  extend("script-src", script_nonces, assets_.script_hashes());
  extend("style-src", style_nonces, {});
  response.policy = render_policy(policy);
  return response;
}

std::vector<std::pair<std::string, std::string>> PageServer::common_headers() {
  return {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
}

}  // namespace qm::host
