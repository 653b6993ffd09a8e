#pragma once

// Which outbound a connection leaves through: application policies pushed by
// the client, then the route rules in order, then route.final. Groups resolve
// to their selected member (selectors) or their fastest measured member
// (urltest), recursively, down to a leaf outbound.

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
  std::vector<std::string> urltest_groups() const;

  // A measured delay (ms) of a leaf; the urltest groups then pick again.
  void record_delay(const std::string& tag, std::uint64_t delay_ms);

  // {"proxies": {...}} in the controller's shape.
  Json proxies_json() const;
  std::optional<Json> proxy_json(const std::string& tag) const;

  // Application policies: file name -> "direct" | "proxy" | "block".
  void set_app_policies(std::map<std::string, std::string> policies);
  // The policy that applies to a process path, or empty.
  std::string app_policy_for(const std::string& process_path) const;

 private:
  bool rule_matches(const RouteRule& rule, const RouteInput& input) const;
  void pick_urltest(Outbound& group);
  void resolve_into(const std::string& tag, RouteDecision& decision) const;
  std::optional<std::uint64_t> last_delay(const std::string& tag) const;

  std::map<std::string, Outbound> outbounds_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> selected_;  // group -> member
  std::map<std::string, std::deque<std::uint64_t>> history_;
  std::vector<RouteRule> rules_;
  std::string final_;
  std::map<std::string, std::string> app_policies_;
};

}  // namespace qm::core
