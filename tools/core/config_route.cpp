// route: rules, rule sets, final and find_process.

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/strings.h"
#include "config_parts.h"

namespace qm::core::config_parts {

namespace {

// Members of a rule in the rule-set source format that a check accepts.
const std::set<std::string>& headless_rule_keys() {
  // Built on the first call and kept, so check_headless_rule can look up each member without
  // rebuilding it. A key missing here makes the configuration invalid, not merely unsupported.
  static const std::set<std::string> keys = {"query_type",
                                             "network",
                                             "domain",
                                             "domain_suffix",
                                             "domain_keyword",
                                             "domain_regex",
                                             "source_ip_cidr",
                                             "ip_cidr",
                                             "source_port",
                                             "source_port_range",
                                             "port",
                                             "port_range",
                                             "process_name",
                                             "process_path",
                                             "process_path_regex",
                                             "package_name",
                                             "wifi_ssid",
                                             "wifi_bssid",
                                             "network_type",
                                             "network_is_expensive",
                                             "network_is_constrained",
                                             "invert",
                                             "type",
                                             "mode",
                                             "rules",
                                             "ip_is_private",
                                             "source_ip_is_private"};
  return keys;
}

// A single boolean passes, as "invert" needs, but a boolean inside a list does not. An empty list
// passes because all_of is true for an empty range; null and objects are refused.
bool is_scalar_or_list(const Json& value) {
  if (value.is_string() || value.is_number() || value.is_boolean()) return true;
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string() || v.is_number(); });
}

// Checks the shape only: known keys, with values that are scalars or flat lists. Whether an
// address range or an expression is well formed is not looked at here; for inline sets
// compile_headless_rule runs afterwards.
Status check_headless_rule(const Json& rule, const std::string& where, int depth) {
  if (!rule.is_object()) return fail("config.invalid", where + ": a rule must be an object");
  // The top rule has depth 0, so eight levels of nested "rules" are accepted and a ninth is
  // refused. This bounds the recursion whatever the input.
  if (depth > 8) return fail("config.invalid", where + ": logical rules nested too deep");
  if (rule.empty()) return fail("config.invalid", where + ": an empty rule matches nothing");
  for (const auto& [key, value] : rule.items()) {
    if (!headless_rule_keys().contains(key))
      return fail("config.invalid", where + ": unknown rule item \"" + key + "\"");
    // The one member whose value holds objects, so it recurses instead of taking the scalar test.
    // An empty list is refused here, though check_headless_rules accepts an empty array at the
    // top.
    if (key == "rules") {
      if (!value.is_array() || value.empty()) return fail("config.invalid", where + ".rules: expected rules");
      for (std::size_t i = 0; i < value.size(); ++i) {
        RETURN_IF_ERROR(check_headless_rule(value[i], where + ".rules[" + std::to_string(i) + "]", depth + 1));
      }
    } else if (!is_scalar_or_list(value)) {
      return fail("config.invalid", where + "." + key + ": expected a value or a list of values");
    }
  }
  return {};
}

using RuleSets = std::map<std::string, std::shared_ptr<const RuleSet>>;

// Inline sets are compiled for `run`; remote and local ones, which the
// stand-in never fetches or reads, hold no rule and match nothing.
Result<RuleSets> parse_rule_sets(const Json& route) {
  RuleSets tags;
  auto it = route.find("rule_set");
  // With no sets declared the map is empty, and parse_rule then refuses a rule that names a set.
  if (it == route.end() || it->is_null()) return tags;
  if (!it->is_array()) return fail("config.invalid", "route.rule_set: expected an array");
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& definition = (*it)[i];
    std::string where = "route.rule_set[" + std::to_string(i) + "]";
    // The contains test has to come before the subscript: on a const Json, operator[] with an
    // absent key is undefined behaviour, not an insertion.
    if (!definition.is_object() || !definition.contains("tag") || !definition["tag"].is_string()) {
      return fail("config.invalid", where + ": expected an object with a string \"tag\"");
    }
    RuleSet set{definition["tag"].get<std::string>(), {}};
    std::string type = definition.value("type", std::string());
    if (type == "inline") {
      auto rules = definition.find("rules");
      if (rules == definition.end()) return fail("config.invalid", where + ".rules: missing");
      // The whole array is checked before a rule is compiled. The loop below relies on it being an
      // array, and an unknown key in a later rule is reported ahead of a bad value in an earlier
      // one.
      RETURN_IF_ERROR(check_headless_rules(*rules, where + ".rules"));
      for (std::size_t r = 0; r < rules->size(); ++r) {
        ASSIGN_OR_RETURN(HeadlessRule compiled,
                         compile_headless_rule((*rules)[r], where + ".rules[" + std::to_string(r) + "]"));
        set.rules.push_back(std::move(compiled));
      }
    } else if (type == "remote") {
      if (!definition.contains("url") || !definition["url"].is_string())
        return fail("config.invalid", where + ".url: expected a string");
    } else if (type == "local") {
      if (!definition.contains("path") || !definition["path"].is_string())
        return fail("config.invalid", where + ".path: expected a string");
    } else {
      return fail("config.invalid", where + ".type: expected inline, remote or local");
    }
    // Copied first because set is moved from inside the emplace call, and the order in which a
    // call's arguments are evaluated is not fixed.
    std::string tag = set.tag;
    if (!tags.emplace(tag, std::make_shared<const RuleSet>(std::move(set))).second) {
      return fail("config.invalid", where + ": duplicate tag");
    }
  }
  return tags;
}

// Keeps each source text beside its compiled form. The first text that fails to compile fails the
// whole list.
Result<std::vector<PathPattern>> compile_patterns(const std::vector<std::string>& texts, const std::string& where) {
  std::vector<PathPattern> out;
  for (const auto& text : texts) {
    ASSIGN_OR_RETURN(std::regex pattern, compile_go_regex(text, where));
    out.push_back({text, std::move(pattern)});
  }
  return out;
}

// Copies the matching members of a rule into typed fields. Unlike in check_headless_rule, an
// unknown member is no error: it marks the rule unsupported and parsing goes on.
Status parse_matchers(const Json& object, const std::string& where, RouteRule& rule) {
  // These members neither mark the rule unsupported nor become its summary. parse_rule reads
  // action, outbound and rule_set itself; the rest are passed over without a check.
  static const std::set<std::string> kControl = {"action",  "outbound", "override_address", "override_port", "sniffer",
                                                 "timeout", "method",   "no_drop",          "strategy",      "server",
                                                 "rule_set"};
  for (const auto& [key, value] : object.items()) {
    std::string at = where + "." + key;
    if (kControl.contains(key)) continue;
    if (key == "inbound") {
      ASSIGN_OR_RETURN(rule.inbound, string_list(value, at));
    } else if (key == "domain") {
      ASSIGN_OR_RETURN(rule.domain, string_list(value, at));
    } else if (key == "domain_suffix") {
      ASSIGN_OR_RETURN(rule.domain_suffix, string_list(value, at));
    } else if (key == "domain_keyword") {
      ASSIGN_OR_RETURN(rule.domain_keyword, string_list(value, at));
    } else if (key == "process_name") {
      ASSIGN_OR_RETURN(rule.process_name, string_list(value, at));
    } else if (key == "process_path") {
      ASSIGN_OR_RETURN(rule.process_path, string_list(value, at));
    } else if (key == "network") {
      ASSIGN_OR_RETURN(rule.network, string_list(value, at));
    } else if (key == "rule_set_ip_cidr_match_source" || key == "rule_set_ipcidr_match_source") {
      if (!value.is_boolean()) return fail("config.invalid", at + ": expected a boolean");
      // Both spellings set the same field, so if a rule has both, the one visited last counts.
      rule.rule_set_source = value.get<bool>();
    } else if (key == "process_path_regex") {
      ASSIGN_OR_RETURN(auto texts, string_list(value, at));
      ASSIGN_OR_RETURN(rule.process_path_regex, compile_patterns(texts, at));
    } else if (key == "port") {
      // A single port is wrapped into a one-element array so that 443 and [443, 8443] take the
      // same loop. An empty array adds no port.
      Json list = value.is_array() ? value : Json::array({value});
      for (const auto& p : list) {
        // The unsigned test refuses strings, fractions and negative numbers before get is called.
        // The upper bound must precede the cast, since 65536 would wrap to 0 in 16 bits.
        if (!p.is_number_unsigned() || p.get<std::uint64_t>() > 65535) return fail("config.invalid", at + ": bad port");
        rule.port.push_back(static_cast<std::uint16_t>(p.get<std::uint64_t>()));
      }
    } else {
      rule.unsupported = true;
    }
    // The first matcher visited labels the rule, supported or not.
    // {"action":"hijack-dns","protocol":"dns"} skips action and yields summary "protocol" with
    // payload "dns"; a list is kept as its JSON text.
    if (rule.summary.empty()) {
      rule.summary = key;
      rule.payload = value.is_string() ? value.get<std::string>() : dump_json(value);
    }
  }
  return {};
}

Result<RouteRule> parse_rule(const Json& object, const std::string& where, const std::set<std::string>& outbound_tags,
                             const RuleSets& rule_sets) {
  if (!object.is_object()) return fail("config.invalid", where + ": expected an object");
  RouteRule rule;
  // A rule without "action" counts as a route rule and so must name an outbound.
  std::string action = "route";
  if (auto a = object.find("action"); a != object.end()) {
    if (!a->is_string()) return fail("config.invalid", where + ".action: expected a string");
    action = a->get<std::string>();
  }
  if (action == "route") {
    auto o = object.find("outbound");
    if (o == object.end() || !o->is_string()) return fail("config.invalid", where + ".outbound: expected a string");
    rule.outbound = o->get<std::string>();
    if (!outbound_tags.contains(rule.outbound)) {
      return fail("config.invalid", where + ".outbound: unknown outbound \"" + rule.outbound + "\"");
    }
  } else if (action == "reject") {
    rule.action = RuleAction::kReject;
  } else if (action == "sniff" || action == "hijack-dns" || action == "resolve" || action == "route-options") {
    // These actions share one outcome, and an "outbound" member beside them is not looked up among
    // the known tags.
    rule.action = RuleAction::kPass;
  } else {
    return fail("config.invalid", where + ".action: unknown action \"" + action + "\"");
  }
  if (object.value("type", std::string()) == "logical" || object.value("invert", false)) rule.unsupported = true;
  if (auto sets = object.find("rule_set"); sets != object.end()) {
    ASSIGN_OR_RETURN(auto names, string_list(*sets, where + ".rule_set"));
    for (const auto& name : names) {
      auto set = rule_sets.find(name);
      if (set == rule_sets.end())
        return fail("config.invalid", where + ".rule_set: unknown rule set \"" + name + "\"");
      // The rule shares ownership of the set, so the set stays alive after the local map in
      // parse_route is gone.
      rule.rule_sets.push_back(set->second);
    }
    // Set before parse_matchers runs, which fills in a summary only while it is empty. A rule with
    // both a rule set and a domain is thus labelled by the rule set.
    rule.summary = "rule_set";
    rule.payload = sets->is_string() ? sets->get<std::string>() : dump_json(*sets);
  }
  RETURN_IF_ERROR(parse_matchers(object, where, rule));
  return rule;
}

}  // namespace

// Each rule starts at depth 0. An empty array is accepted, so an inline set may hold no rules.
Status check_headless_rules(const Json& rules, const std::string& where) {
  if (!rules.is_array()) return fail("config.invalid", where + ": expected an array");
  for (std::size_t r = 0; r < rules.size(); ++r) {
    RETURN_IF_ERROR(check_headless_rule(rules[r], where + "[" + std::to_string(r) + "]", 0));
  }
  return {};
}

// parse_outbounds must have run and left at least one outbound: front() on an empty vector is
// undefined, and the tags in rules and "final" are checked against config.outbounds.
Status parse_route(const Json& root, CoreConfig& config) {
  std::set<std::string> outbound_tags;
  for (const auto& o : config.outbounds) outbound_tags.insert(o.tag);
  // Set before the early return below, so a document without a route still has a final outbound.
  config.final_tag = config.outbounds.front().tag;
  auto it = root.find("route");
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_object()) return fail("config.invalid", "route: expected an object");
  const Json& route = *it;
  // Sets are parsed ahead of the rules, wherever they stand in the text, because parse_rule
  // resolves set names at once.
  ASSIGN_OR_RETURN(auto rule_sets, parse_rule_sets(route));
  if (auto rules = route.find("rules"); rules != route.end() && !rules->is_null()) {
    if (!rules->is_array()) return fail("config.invalid", "route.rules: expected an array");
    for (std::size_t i = 0; i < rules->size(); ++i) {
      ASSIGN_OR_RETURN(auto rule,
                       parse_rule((*rules)[i], "route.rules[" + std::to_string(i) + "]", outbound_tags, rule_sets));
      config.rules.push_back(std::move(rule));
    }
  }
  if (auto f = route.find("final"); f != route.end()) {
    // The type test comes first since get<std::string>() throws on another type. Unlike "rules", a
    // null "final" is refused, not read as absent.
    if (!f->is_string() || !outbound_tags.contains(f->get<std::string>())) {
      return fail("config.invalid", "route.final: unknown outbound");
    }
    config.final_tag = f->get<std::string>();
  }
  if (auto p = route.find("find_process"); p != route.end()) {
    if (!p->is_boolean()) return fail("config.invalid", "route.find_process: expected a boolean");
    config.find_process = p->get<bool>();
  }
  return {};
}

}  // namespace qm::core::config_parts
