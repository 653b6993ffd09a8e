#pragma once

// The part of a sing-box style configuration that the stand-in honours:
// mixed inbounds, outbounds and groups, route rules with inbound, domain,
// port and process matchers, route.final, the Clash-style controller and the
// log options. Everything else is accepted and ignored, except what would
// make the document inconsistent (unknown outbound tags, group cycles, bad
// ports), which is refused as the real core refuses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core_log.h"
#include "rule_set_match.h"

namespace qm::core {

// Test knobs of one outbound: from its own "fake_*" members, or from the
// behaviour file (which wins).
struct OutboundKnobs {
  std::uint64_t delay_ms = 0;  // before every connection attempt
  bool refuse = false;         // every connection fails
  std::uint64_t rate_bps = 0;  // per direction; 0 = unlimited
};

// kUrlTest: the fastest measured member (urltest, clash-url-test);
// kFallback: the first member whose last measurement answered;
// kLoadBalance: a member per connection, among those that answered.
enum class OutboundKind { kDirect, kBlock, kSelector, kUrlTest, kFallback, kLoadBalance, kHttpUpstream, kProxy };

enum class BalanceStrategy { kRoundRobin, kConsistentHashing, kStickySessions };

struct Outbound {
  std::string tag;
  std::string type;  // as configured
  OutboundKind kind = OutboundKind::kDirect;
  std::optional<std::string> server;
  std::uint16_t server_port = 0;
  std::string detour;
  std::vector<std::string> members;                             // groups
  std::string default_member;                                   // selector "default"
  std::chrono::milliseconds interval{std::chrono::minutes(3)};  // measuring groups
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(5)};
  std::uint64_t tolerance_ms = 0;  // a new fastest member must be this much faster
  BalanceStrategy strategy = BalanceStrategy::kConsistentHashing;
  OutboundKnobs knobs;

  // The groups whose members are measured now and then.
  bool measures() const {
    return kind == OutboundKind::kUrlTest || kind == OutboundKind::kFallback || kind == OutboundKind::kLoadBalance;
  }
  bool is_group() const { return kind == OutboundKind::kSelector || measures(); }
};

struct Inbound {
  std::string tag;
  std::string listen;
  std::uint16_t port = 0;
};

enum class RuleAction { kRoute, kReject, kPass };

struct PathPattern {
  std::string text;
  std::regex regex;
};

struct RouteRule {
  RuleAction action = RuleAction::kRoute;
  std::string outbound;
  std::vector<std::string> inbound, domain, domain_suffix, domain_keyword, process_name, process_path, network;
  std::vector<PathPattern> process_path_regex;
  std::vector<std::uint16_t> port;
  // The sets that "rule_set" names; with "rule_set_ip_cidr_match_source"
  // their address items read the connection's source.
  std::vector<std::shared_ptr<const RuleSet>> rule_sets;
  bool rule_set_source = false;
  // Matchers the stand-in cannot evaluate (IP ranges, logical rules): such
  // a rule never matches.
  bool unsupported = false;
  std::string summary;  // for "rule" and "rulePayload" of /connections
  std::string payload;
};

struct ControllerSettings {
  std::string listen;  // "127.0.0.1:9090"
  std::string secret;  // empty: no authorization required
};

struct CoreConfig {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<RouteRule> rules;
  std::string final_tag;  // resolved: route.final or the first outbound
  bool find_process = false;
  std::optional<ControllerSettings> controller;
  LogSettings log;
  std::vector<std::string> warnings;  // parts the stand-in ignores, logged at start
};

// Parses and checks a configuration document. Errors name the member at fault.
Result<CoreConfig> parse_core_config(std::string_view text);
// The document as the real core's decoder reads it: an option's name in
// any letter case (config_policy/member_names.h), and of two members that
// name one option the later in the text, an object merged into the earlier
// one as the decoder fills a structure twice; map entries keep their names.
// Every member name of the answer is folded. Errors: the strict reader's.
Result<Json> read_core_document(std::string_view text);
// The same for a document already read (its members in name order).
Json fold_as_core(const Json& document);
Result<CoreConfig> parse_core_document(const Json& document);

}  // namespace qm::core
