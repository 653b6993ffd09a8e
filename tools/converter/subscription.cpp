#include "subscription.h"

#include <optional>
#include <set>
#include <vector>

#include "base/strings.h"
#include "clash_proxies.h"
#include "links.h"
#include "share_url.h"

namespace qm::converter {
namespace {

std::string unique_tag(const std::string& tag, std::set<std::string>& used) {
  if (used.insert(tag).second) return tag;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = tag + " " + std::to_string(n);
    if (used.insert(candidate).second) return candidate;
  }
}

// The "proxies" array of a JSON object, or nothing when the text is not one.
std::optional<Json> clash_proxy_list(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view body = trim(text);
  if (!body.starts_with('{')) return std::nullopt;
  Result<Json> doc = parse_json_strict(body, JsonLimits{.max_depth = 32});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("proxies");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

std::vector<std::string> subscription_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view body = trim(text);
  std::string decoded_storage;
  if (body.find("://") == std::string_view::npos) {
    if (std::optional<std::string> decoded = base64_decode_lenient(body)) {
      decoded_storage = std::move(*decoded);
      body = decoded_storage;
    }
  }
  std::vector<std::string> lines;
  for (const std::string& raw : split(body, '\n')) {
    std::string_view line = trim(raw);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

Json convert_subscription(std::string_view text) {
  std::vector<std::optional<Json>> converted;
  if (std::optional<Json> proxies = clash_proxy_list(text)) {
    for (const Json& proxy : *proxies) converted.push_back(parse_clash_proxy(proxy));
  } else {
    for (const std::string& line : subscription_lines(text)) converted.push_back(parse_share_link(line));
  }
  Json outbounds = Json::array();
  std::set<std::string> used;
  for (std::optional<Json>& outbound : converted) {
    if (!outbound) continue;
    (*outbound)["tag"] = unique_tag((*outbound)["tag"].get<std::string>(), used);
    outbounds.push_back(std::move(*outbound));
  }
  return outbounds;
}

}  // namespace qm::converter
