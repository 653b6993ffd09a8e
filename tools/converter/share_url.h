#pragma once

// The pieces of a share link: scheme://userinfo@host:port/path?query#fragment.
// Providers write these links by hand and by many tools, so the splitter is
// lenient where the public formats disagree (an IPv6 host in brackets, a
// missing port, a query after a slash) and strict only where a node could not
// be reached at all (no host, a port outside 1..65535).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Links decode their parts with percent_decode: a malformed %XX is kept as
// written and '+' stays.
#include "base/percent.h"

namespace qm::converter {

struct ShareUrl {
  std::string scheme;    // lower-case
  std::string userinfo;  // as written, still percent-encoded
  std::string host;      // without IPv6 brackets, percent-decoded
  std::string port;      // as written; empty when absent
  std::string path;      // as written, starting with '/' when present
  std::vector<std::pair<std::string, std::string>> query;  // names and values percent-decoded
  std::string fragment;  // percent-decoded

  // The first value of the query member `name`, or empty.
  std::string param(std::string_view name) const;
  // The value of the first of `names` the query gives, or empty: the same
  // setting goes by several names among the tools that write links.
  std::string param(std::initializer_list<std::string_view> names) const;
  bool has_param(std::string_view name) const;
};

// Splits "scheme://rest". Returns nothing when there is no "://" or no
// authority. The host may be empty (the legacy shadowsocks form keeps
// everything in base64), so callers check what they need.
std::optional<ShareUrl> split_share_url(std::string_view link);

// Standard or URL-safe base64, padding optional, white space ignored.
// Returns nothing on any other character or an impossible length.
std::optional<std::string> base64_decode_lenient(std::string_view text);

// A decimal port 1..65535 with no sign and no other characters.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A decimal number 0..max with no sign and no other characters.
std::optional<unsigned> parse_uint(std::string_view text, unsigned max);

// "1", "true" or "yes" in any case.
bool is_truthy(std::string_view value);

}  // namespace qm::converter
