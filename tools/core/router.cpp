/*
 * Picks the outbound for each connection from tables filled by the constructor. route() finds a
 * target tag by application policy, rule or final tag, and resolve_into() follows it down through
 * the groups, asking member_for() for the next step at each one. Measurements enter through
 * record(), which extends a tag's history and runs repick() on the measured groups until selected_
 * settles. Both paths meet in selected_ and history_. Nothing here locks, and route() advances
 * turns_ although it is const, so calls on one Router have to be serialised.
 */
#include "router.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace qm::core {

namespace {

constexpr std::size_t kHistoryLength = 10;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool domain_matches(const RouteRule& rule, const std::string& raw_host) {
  std::string host = lower(raw_host);
  for (const auto& d : rule.domain) {
    if (lower(d) == host) return true;
  }
  for (const auto& s : rule.domain_suffix) {
    std::string suffix = lower(s);
    // A leading dot takes only names below the domain: ".a.example" matches "x.a.example" but not
    // "a.example". Without it the domain itself matches too, and the added dot keeps the match on
    // a label boundary, so "corp.example" does not take "notcorp.example".
    if (!suffix.empty() && suffix.front() == '.') {
      if (host.ends_with(suffix)) return true;
    } else if (host == suffix || host.ends_with("." + suffix)) {
      return true;
    }
  }
  for (const auto& k : rule.domain_keyword) {
    if (host.find(lower(k)) != std::string::npos) return true;
  }
  return false;
}

std::string clash_type(const Outbound& outbound) {
  switch (outbound.kind) {
    case OutboundKind::kDirect:
      return "Direct";
    case OutboundKind::kBlock:
      return "Reject";
    case OutboundKind::kSelector:
      return "Selector";
    case OutboundKind::kUrlTest:
      return "URLTest";
    case OutboundKind::kFallback:
      return "Fallback";
    case OutboundKind::kLoadBalance:
      return "LoadBalance";
    case OutboundKind::kHttpUpstream:
      return "HTTP";
    case OutboundKind::kProxy:
      break;
  }
  std::string type = outbound.type;
  if (!type.empty()) type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
  return type;
}

}  // namespace

Router::Router(const CoreConfig& config, const std::map<std::string, OutboundKnobs>& knob_overrides)
    : rules_(config.rules), final_(config.final_tag) {
  for (const auto& outbound : config.outbounds) {
    Outbound copy = outbound;
    if (auto it = knob_overrides.find(copy.tag); it != knob_overrides.end()) copy.knobs = it->second;
    order_.push_back(copy.tag);
    // front() needs a group to have at least one member. Every group gets an entry here, which
    // lets member_for() and proxy_json() use at().
    if (copy.is_group()) selected_[copy.tag] = copy.default_member.empty() ? copy.members.front() : copy.default_member;
    outbounds_.emplace(copy.tag, std::move(copy));
  }
}

const Outbound* Router::find(const std::string& tag) const {
  auto it = outbounds_.find(tag);
  return it == outbounds_.end() ? nullptr : &it->second;
}

// Judges a member by the leaf it ends at, so a nested group answers when its current choice does.
// A last delay of 0 is a failed measurement.
bool Router::answers(const std::string& member) const {
  const Outbound* leaf = resolve_leaf(member);
  if (leaf == nullptr) return false;
  std::optional<std::uint64_t> delay = last_delay(leaf->tag);
  return !delay || *delay > 0;
}

// Without an input the stored choice is returned, so asking about a group never uses up a
// round-robin turn. The reference points into selected_ or the group's own member list.
const std::string& Router::member_for(const Outbound& group, const RouteInput* input) const {
  if (group.kind != OutboundKind::kLoadBalance || input == nullptr) return selected_.at(group.tag);
  std::vector<const std::string*> answering;
  for (const auto& member : group.members) {
    if (answers(member)) answering.push_back(&member);
  }
  // With every member silent all of them are candidates again, which also keeps the modulo below
  // from dividing by zero.
  if (answering.empty()) {
    for (const auto& member : group.members) answering.push_back(&member);
  }
  // With three answering members, turns 0, 1, 2, 3 pick members 0, 1, 2, 0. Other strategies hash
  // the lowercased host, so neither its case nor the port changes the pick; a change in the number
  // of answering members can.
  std::size_t index = group.strategy == BalanceStrategy::kRoundRobin ? turns_[group.tag]++
                                                                      : std::hash<std::string>{}(lower(input->host));
  return *answering[index % answering.size()];
}

void Router::resolve_into(const std::string& tag, RouteDecision& decision, const RouteInput* input) const {
  std::vector<std::string> groups;
  const Outbound* current = find(tag);
  // Group loops are refused when the configuration is read; the bound only
  // guards against a broken invariant.
  for (std::size_t depth = 0; current != nullptr && current->is_group() && depth < 64; ++depth) {
    groups.push_back(current->tag);
    current = find(member_for(*current, input));
  }
  decision.leaf = current;
  decision.chain.clear();
  if (current != nullptr) decision.chain.push_back(current->tag);
  // Groups were collected from the outside in, so they are appended reversed: select, then auto,
  // then leaf n1 gives n1, auto, select.
  decision.chain.insert(decision.chain.end(), groups.rbegin(), groups.rend());
}

const Outbound* Router::resolve_leaf(const std::string& tag) const {
  RouteDecision decision;
  resolve_into(tag, decision, nullptr);
  return decision.leaf;
}

// An empty list sets no condition, so a supported rule without any matches every connection. The
// conditions are checked in turn and the first miss ends it.
bool Router::rule_matches(const RouteRule& rule, const RouteInput& input) const {
  if (rule.unsupported) return false;
  if (!rule.inbound.empty() && !contains(rule.inbound, input.inbound)) return false;
  // Connections count as TCP here, so a rule limited to other networks never matches.
  if (!rule.network.empty() && !contains(rule.network, std::string("tcp"))) return false;
  if (!rule.port.empty() && !contains(rule.port, input.port)) return false;
  bool has_domain = !rule.domain.empty() || !rule.domain_suffix.empty() || !rule.domain_keyword.empty();
  // A rule set joins the destination matchers' OR, or with
  // rule_set_ip_cidr_match_source the source's, which is a group of its own.
  bool has_sets = !rule.rule_sets.empty();
  auto sets_match = [&] {
    RuleSetQuery query{input.host, input.source, rule.rule_set_source};
    return std::any_of(rule.rule_sets.begin(), rule.rule_sets.end(),
                       [&](const auto& set) { return rule_set_matches(*set, query); });
  };
  // When the sets look at the source, domains and sets are separate conditions and both must hold.
  // Otherwise one hit in either is enough: domain own.example with a set of addresses takes that
  // name as well as those addresses.
  if (rule.rule_set_source) {
    if (has_domain && !domain_matches(rule, input.host)) return false;
    if (has_sets && !sets_match()) return false;
  } else if ((has_domain || has_sets) && !(has_domain && domain_matches(rule, input.host)) &&
             !(has_sets && sets_match())) {
    return false;
  }
  if (!rule.process_name.empty() && !contains(rule.process_name, base_name(input.process_path))) return false;
  if (!rule.process_path.empty() && !contains(rule.process_path, input.process_path)) return false;
  if (!rule.process_path_regex.empty()) {
    // regex_search accepts a hit anywhere in the path, so a pattern brings its own anchors. An
    // unknown process is searched as an empty path, which "^$" matches.
    bool any = std::any_of(rule.process_path_regex.begin(), rule.process_path_regex.end(),
                           [&](const PathPattern& p) { return std::regex_search(input.process_path, p.regex); });
    if (!any) return false;
  }
  return true;
}

RouteDecision Router::route(const RouteInput& input) const {
  RouteDecision decision;
  if (std::string policy = app_policy_for(input.process_path); !policy.empty()) {
    decision.app_policy = policy;
    decision.rule = "app_policy";
    decision.rule_payload = base_name(input.process_path) + "=" + policy;
    // leaf stays null, which rejected() reads as a refusal.
    if (policy == "block") return decision;
    // Stays the target when there is no outbound tagged select, or no direct one, for the policy
    // to use.
    std::string target = final_;
    if (policy == "proxy" && find("select") != nullptr) target = "select";
    if (policy == "direct") {
      for (const auto& tag : order_) {
        if (outbounds_.at(tag).kind == OutboundKind::kDirect) {
          target = tag;
          break;
        }
      }
    }
    resolve_into(target, decision, &input);
    return decision;
  }
  for (const auto& rule : rules_) {
    if (rule.action == RuleAction::kPass || !rule_matches(rule, input)) continue;
    decision.rule = rule.summary;
    decision.rule_payload = rule.payload;
    if (rule.action == RuleAction::kReject) return decision;
    resolve_into(rule.outbound, decision, &input);
    return decision;
  }
  decision.rule = "final";
  resolve_into(final_, decision, &input);
  return decision;
}

// Returns nothing on success. Only the selector changes; measured groups that contain it choose
// again at the next record().
std::optional<SelectError> Router::select(const std::string& group, const std::string& member) {
  auto it = outbounds_.find(group);
  if (it == outbounds_.end()) return SelectError::kUnknownGroup;
  if (it->second.kind != OutboundKind::kSelector) return SelectError::kNotSelectable;
  if (!contains(it->second.members, member)) return SelectError::kNotMember;
  selected_[group] = member;
  return std::nullopt;
}

std::vector<std::string> Router::measured_groups() const {
  std::vector<std::string> out;
  for (const auto& tag : order_) {
    if (outbounds_.at(tag).measures()) out.push_back(tag);
  }
  return out;
}

std::optional<std::uint64_t> Router::last_delay(const std::string& tag) const {
  auto it = history_.find(tag);
  if (it == history_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Measured groups choose again after every measurement. A selector chooses
// only when told, and a load-balance group per connection (its current
// member is shown as its first answering one).
void Router::repick(const Outbound& group) {
  std::string& selected = selected_[group.tag];
  if (group.kind == OutboundKind::kFallback || group.kind == OutboundKind::kLoadBalance) {
    auto first = std::find_if(group.members.begin(), group.members.end(), [&](const auto& m) { return answers(m); });
    selected = first == group.members.end() ? group.members.front() : *first;
    return;
  }
  const std::string* best = nullptr;
  std::uint64_t best_delay = 0;
  for (const auto& member : group.members) {
    const Outbound* leaf = resolve_leaf(member);
    auto delay = leaf ? last_delay(leaf->tag) : std::nullopt;
    // The strict comparison leaves a tie with the member listed first, and delay 0 is skipped as a
    // failure rather than taken as the fastest.
    if (delay && *delay > 0 && (best == nullptr || *delay < best_delay)) {
      best = &member;
      best_delay = *delay;
    }
  }
  if (best == nullptr) {
    // Nothing measured yet: only leave a member known to be silent.
    if (answers(selected)) return;
    auto first = std::find_if(group.members.begin(), group.members.end(), [&](const auto& m) { return answers(m); });
    if (first != group.members.end()) selected = *first;
    return;
  }
  const Outbound* current = resolve_leaf(selected);
  auto current_delay = current ? last_delay(current->tag) : std::nullopt;
  // With a tolerance of 20 and a best delay of 90, a current member at 100 stays (100 <= 110);
  // against a best of 50 it goes (100 > 70).
  bool keep = current_delay && *current_delay > 0 && *current_delay <= best_delay + group.tolerance_ms;
  if (!keep) selected = *best;
}

void Router::record(const std::string& tag, std::uint64_t delay_ms) {
  auto& history = history_[tag];
  history.push_back(delay_ms);
  while (history.size() > kHistoryLength) history.pop_front();
  // A group may choose by what an inner group chose: again until nothing
  // changes (one pass per level of nesting at most).
  for (std::size_t pass = 0; pass <= order_.size(); ++pass) {
    // A group listed before the inner group it contains sees that group's new choice only in the
    // next pass, hence the comparison with the choices before the pass.
    auto before = selected_;
    for (const auto& name : order_) {
      if (const Outbound& outbound = outbounds_.at(name); outbound.measures()) repick(outbound);
    }
    if (selected_ == before) break;
  }
}

void Router::record_delay(const std::string& tag, std::uint64_t delay_ms) {
  // 0 is reserved for failures, so a reply measured as 0 ms is stored as 1.
  record(tag, std::max<std::uint64_t>(delay_ms, 1));
}

void Router::record_failure(const std::string& tag) { record(tag, 0); }

std::optional<Json> Router::proxy_json(const std::string& tag) const {
  const Outbound* outbound = find(tag);
  if (outbound == nullptr) return std::nullopt;
  Json entry = {{"name", tag}, {"type", clash_type(*outbound)}, {"udp", false}};
  std::string measured = tag;
  if (outbound->is_group()) {
    entry["now"] = selected_.at(tag);
    entry["all"] = outbound->members;
    const Outbound* leaf = resolve_leaf(tag);
    // A group shows the history of the leaf it currently leads to.
    measured = leaf ? leaf->tag : std::string();
  }
  Json history = Json::array();
  if (auto it = history_.find(measured); it != history_.end()) {
    for (auto delay : it->second) history.push_back({{"delay", delay}});
  }
  entry["history"] = history;
  return entry;
}

Json Router::proxies_json() const {
  Json proxies = Json::object();
  for (const auto& tag : order_) proxies[tag] = *proxy_json(tag);
  return {{"proxies", proxies}};
}

void Router::set_app_policies(std::map<std::string, std::string> policies) { app_policies_ = std::move(policies); }

std::string Router::app_policy_for(const std::string& process_path) const {
  if (process_path.empty() || app_policies_.empty()) return {};
  std::string name = base_name(process_path);
  for (const auto& [app, policy] : app_policies_) {
    // The length check keeps size() - 4 from wrapping around. Names ending in .exe compare without
    // case, others exactly: "Tool.exe" takes TOOL.EXE, "curl" does not take CURL.
    bool exe = app.size() >= 4 && lower(app.substr(app.size() - 4)) == ".exe";
    if (exe ? lower(app) == lower(name) : app == name) return policy;
  }
  return {};
}

}  // namespace qm::core
