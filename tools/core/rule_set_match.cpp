/*
 * Compiles headless rules from JSON into lookup sets, patterns and address ranges, and tests
 * queries against them. compile_headless_rule lowercases names and parses ranges once, so a query
 * only needs its host lowercased and looked up. Range and query addresses go through the same
 * address_bytes, which lets in_range compare their bytes directly. A rule with an item it does not
 * know is still compiled in full but is skipped when matching.
 */
#include "rule_set_match.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "base/strings.h"

namespace qm::core {

namespace {

// Takes a lone string or an array of them; items that are not strings are dropped, and any other
// value gives an empty list.
std::vector<std::string> texts(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const Json& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// The prefix starts at full length, so an address without "/n" is a range of one. IPv4 fills the
// first four bytes and leaves the other twelve zero.
std::optional<AddressRange> address_bytes(std::string_view text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  AddressRange range;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), range.bytes.begin());
    range.prefix = 32;
  } else {
    range.v6 = true;
    range.bytes = address.to_v6().to_bytes();
    range.prefix = 128;
  }
  return range;
}

// "a.b.c.d/n", "v6/n", or one address alone.
std::optional<AddressRange> parse_range(std::string_view text) {
  auto slash = text.find('/');
  auto range = address_bytes(text.substr(0, slash));
  if (!range || slash == std::string_view::npos) return range;
  std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || prefix > range->prefix) {
    return std::nullopt;
  }
  range->prefix = prefix;
  return range;
}

bool in_range(const AddressRange& range, const AddressRange& address) {
  if (range.v6 != address.v6) return false;
  unsigned whole = range.prefix / 8;
  if (!std::equal(range.bytes.begin(), range.bytes.begin() + whole, address.bytes.begin())) return false;
  unsigned rest = range.prefix % 8;
  // Besides saving work, this keeps a /128 from reading bytes[16], one past the end of the array.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (range.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

// Goes from cheap to costly: hash lookups first, then the keyword and regex scans. The host must
// already be in lower case, as the stored names are.
bool domain_hit(const HeadlessRule& rule, const std::string& host) {
  if (host.empty()) return false;
  if (rule.domain.contains(host)) return true;
  if (rule.suffix.contains(host)) return true;
  // Each name above the host's, with its leading dot (".b.c" of "a.b.c").
  for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    std::string above = host.substr(dot);
    // For "a.b.c" this tries ".b.c" and "b.c", then ".c" and "c". The host itself is never looked
    // up in `below`, so ".b.c" does not match "b.c".
    if (rule.below.contains(above) || rule.suffix.contains(above.substr(1))) return true;
  }
  for (const auto& word : rule.keyword) {
    if (host.find(word) != std::string::npos) return true;
  }
  return std::any_of(rule.regex.begin(), rule.regex.end(),
                     [&](const std::regex& pattern) { return std::regex_search(host, pattern); });
}

bool rule_hit(const HeadlessRule& rule, const RuleSetQuery& query) {
  if (!rule.runnable) return false;
  std::string host = lower_ascii(query.host);
  if (domain_hit(rule, host)) return true;
  if (rule.ip_cidr.empty()) return false;
  // source_addresses switches only the address items; domain items read the host either way. A
  // host that is a name does not parse as an address and so hits no range.
  auto address = address_bytes(query.source_addresses ? query.source : query.host);
  return address && std::any_of(rule.ip_cidr.begin(), rule.ip_cidr.end(),
                                [&](const AddressRange& range) { return in_range(range, *address); });
}

}  // namespace

// Only a "(?i)" at the very start is turned into a flag. The error quotes the expression as it was
// given, prefix included.
Result<std::regex> compile_go_regex(const std::string& text, const std::string& where) {
  std::string body = text;
  auto flags = std::regex::ECMAScript;
  if (body.starts_with("(?i)")) {
    body = body.substr(4);
    flags |= std::regex::icase;
  }
  try {
    return std::regex(body, flags);
  } catch (const std::regex_error&) {
    return fail("config.invalid", where + ": bad regular expression \"" + text + "\"");
  }
}

Result<HeadlessRule> compile_headless_rule(const Json& rule, const std::string& where) {
  HeadlessRule out;
  for (const auto& [key, value] : rule.items()) {
    std::string at = where + "." + key;
    if (key == "domain") {
      for (const auto& text : texts(value)) out.domain.insert(lower_ascii(text));
    } else if (key == "domain_suffix") {
      for (const auto& text : texts(value)) {
        std::string name = lower_ascii(text);
        // The dot is kept because domain_hit looks names up in `below` with their leading dot.
        if (name.starts_with('.')) {
          out.below.insert(name);
        } else {
          out.suffix.insert(name);
        }
      }
    } else if (key == "domain_keyword") {
      for (const auto& text : texts(value)) out.keyword.push_back(lower_ascii(text));
    } else if (key == "domain_regex") {
      for (const auto& text : texts(value)) {
        ASSIGN_OR_RETURN(std::regex pattern, compile_go_regex(text, at));
        out.regex.push_back(std::move(pattern));
      }
    } else if (key == "ip_cidr") {
      for (const auto& text : texts(value)) {
        auto range = parse_range(text);
        if (!range) return fail("config.invalid", at + ": bad address range \"" + text + "\"");
        out.ip_cidr.push_back(*range);
      }
    } else {
      // The loop goes on, so a bad range or expression later in the same rule still fails the
      // compile.
      out.runnable = false;
    }
  }
  return out;
}

bool rule_set_matches(const RuleSet& set, const RuleSetQuery& query) {
  return std::any_of(set.rules.begin(), set.rules.end(), [&](const HeadlessRule& rule) { return rule_hit(rule, query); });
}

}  // namespace qm::core
