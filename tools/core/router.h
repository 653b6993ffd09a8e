#pragma once

// Which outbound a connection leaves through: application policies pushed by
// the client, then the route rules in order, then route.final. Groups resolve
// recursively down to a leaf outbound: a selector to its selected member, a
// url-test group to its fastest measured member (kept while it stays within
// the group's tolerance of the fastest), a fallback group to its first member
// whose last measurement answered, and a load-balance group to one of its
// answering members per connection (round-robin in turn; consistent-hashing
// and sticky-sessions by the target's host, so one host keeps one member).
// A member that was never measured counts as answering.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config.h"

namespace qm::core {

struct RouteInput {
  std::string inbound;
  std::string host;  // name or literal as the client asked
  std::uint16_t port = 0;
  std::string process_path;  // empty when unknown
  std::string source{};      // the client's address; empty when unknown
};

struct RouteDecision {
  const Outbound* leaf = nullptr;  // null when rejected
  std::vector<std::string> chain;  // leaf first, then the groups
  std::string rule;
  std::string rule_payload;
  std::string app_policy;
  bool rejected() const { return leaf == nullptr || leaf->kind == OutboundKind::kBlock; }
};

enum class SelectError { kUnknownGroup, kNotSelectable, kNotMember };

class Router {
 public:
  // Knobs from the behaviour file replace those of the configuration.
  Router(const CoreConfig& config, const std::map<std::string, OutboundKnobs>& knob_overrides);

  RouteDecision route(const RouteInput& input) const;

  std::optional<SelectError> select(const std::string& group, const std::string& member);

  const Outbound* find(const std::string& tag) const;
  // The leaf a tag resolves to now.
  const Outbound* resolve_leaf(const std::string& tag) const;
  // The groups whose members are measured: url-test, fallback, load-balance.
  std::vector<std::string> measured_groups() const;

  // A measured delay (ms) of a leaf, or a measurement that got no answer
  // (kept as delay 0, as the controller shows a failed test); the measured
  // groups then pick again.
  void record_delay(const std::string& tag, std::uint64_t delay_ms);
  void record_failure(const std::string& tag);

  // {"proxies": {...}} in the controller's shape.
  Json proxies_json() const;
  std::optional<Json> proxy_json(const std::string& tag) const;

  // Application policies: file name -> "direct" | "proxy" | "block".
  void set_app_policies(std::map<std::string, std::string> policies);
  // The policy that applies to a process path, or empty.
  std::string app_policy_for(const std::string& process_path) const;

 private:
  bool rule_matches(const RouteRule& rule, const RouteInput& input) const;
  void record(const std::string& tag, std::uint64_t delay_ms);
  void repick(const Outbound& group);
  // The member a connection to `input` takes; nothing: the group's current one.
  const std::string& member_for(const Outbound& group, const RouteInput* input) const;
  void resolve_into(const std::string& tag, RouteDecision& decision, const RouteInput* input) const;
  std::optional<std::uint64_t> last_delay(const std::string& tag) const;
  bool answers(const std::string& member) const;

  std::map<std::string, Outbound> outbounds_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> selected_;  // group -> member
  // Round-robin group -> connections it has taken; a count, not a choice,
  // so routing stays a const question.
  mutable std::map<std::string, std::size_t> turns_;
  std::map<std::string, std::deque<std::uint64_t>> history_;
  std::vector<RouteRule> rules_;
  std::string final_;
  std::map<std::string, std::string> app_policies_;
};

}  // namespace qm::core
