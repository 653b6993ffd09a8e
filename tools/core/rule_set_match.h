#pragma once

// Rule sets as `run` evaluates them: the headless rules of an inline rule
// set compiled once at start, asked per connection. A rule matches when any
// of its destination items does (domain, domain_suffix, domain_keyword,
// domain_regex, ip_cidr), as the core reads one rule's items of a kind; a
// rule holding any other item, and every rule of a remote or local set
// (which the stand-in never reads), never matches. Published lists run to a
// hundred thousand names, so names and suffixes are looked up, not scanned.

#include <array>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::core {

struct AddressRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix = 0;
};

struct HeadlessRule {
  std::unordered_set<std::string> domain;         // lower case
  std::unordered_set<std::string> suffix;         // the name itself or any name below it
  std::unordered_set<std::string> below;          // given with a leading dot: names below it only
  std::vector<std::string> keyword;               // lower case
  std::vector<std::regex> regex;
  std::vector<AddressRange> ip_cidr;
  bool runnable = true;
};

struct RuleSet {
  std::string tag;
  std::vector<HeadlessRule> rules;
};

// What one connection is matched on: the target as the client named it and
// the address it came from (empty when unknown).
struct RuleSetQuery {
  std::string_view host;
  std::string_view source;
  // rule_set_ip_cidr_match_source: address items read the source address.
  bool source_addresses = false;
};

// A regular expression as the core reads it (Go's syntax) in ECMAScript
// form: Go's inline "(?i)" has none, so a leading one becomes the icase flag.
// A bad one fails naming `where`.
Result<std::regex> compile_go_regex(const std::string& text, const std::string& where);

// One rule of an inline set, as "route.rule_set[i].rules[j]" (`where`):
// a bad range or expression fails as the core's start fails on it.
Result<HeadlessRule> compile_headless_rule(const Json& rule, const std::string& where);

bool rule_set_matches(const RuleSet& set, const RuleSetQuery& query);

}  // namespace qm::core
