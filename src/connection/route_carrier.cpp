/*
 * Finds which outbound group of a core config carries the traffic that no narrower rule takes, and
 * asks the running core which member each group uses now. carrier_group reads only the config;
 * groups_kept_first puts its answer ahead of the groups with stored selections. read_group_members
 * takes such a list, and its order decides which groups survive the size limit or are read one by
 * one when the whole answer is too large.
 */
#include "connection/route_carrier.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/percent.h"
#include "connection/controller.h"

namespace qm {

namespace {

// Actions after which the core goes on to the next rule.
constexpr std::array<std::string_view, 3> kPassingActions{"sniff", "resolve", "route-options"};

// The first outbound with the tag wins. The pointer leads into the array passed in, so it is valid
// only while that array lives unchanged; null means no such tag.
const Json* outbound_by_tag(const Json& outbounds, const std::string& tag) {
  for (const Json& outbound : outbounds) {
    if (outbound.is_object() && outbound.value("tag", Json()) == tag) return &outbound;
  }
  return nullptr;
}

// The tag the catch-all reaches, whatever kind of outbound it is.
std::optional<std::string> catch_all_target(const Json& config) {
  // Order of precedence: the first rule without conditions, then a non-empty final, then the first
  // outbound. With a domain rule to A, a bare sniff rule, a bare rule to B and final C, the answer
  // is B.
  auto route = config.find("route");
  if (route != config.end() && route->is_object()) {
    auto rules = route->find("rules");
    if (rules != route->end() && rules->is_array()) {
      for (const Json& rule : *rules) {
        // A missing type counts as default; rules of other types are never taken as the catch-all.
        if (!rule.is_object() || rule.value("type", Json("default")) != "default") continue;
        bool plain = true;
        for (auto it = rule.begin(); it != rule.end(); ++it) {
          // Any further key may be a condition that narrows the rule, so its presence is enough to
          // pass the rule over.
          if (it.key() != "outbound" && it.key() != "action" && it.key() != "type") plain = false;
        }
        if (!plain) continue;
        Json action_value = rule.value("action", Json("route"));
        // An action that is not text becomes empty, which is neither passing nor "route", so the
        // search ends without a target.
        std::string action = action_value.is_string() ? action_value.get<std::string>() : std::string();
        if (std::find(kPassingActions.begin(), kPassingActions.end(), action) != kPassingActions.end()) continue;
        // An unconditional rule with another action takes all that is left, so later rules and
        // final are not reached.
        if (action != "route") return std::nullopt;
        auto outbound = rule.find("outbound");
        if (outbound == rule.end() || !outbound->is_string()) return std::nullopt;
        return outbound->get<std::string>();
      }
    }
    // Reached only when no rule above caught everything.
    auto final_tag = route->find("final");
    if (final_tag != route->end() && final_tag->is_string() && !final_tag->get<std::string>().empty()) {
      return final_tag->get<std::string>();
    }
  }
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty()) return std::nullopt;
  const Json& first = outbounds->front();
  // contains must come first: indexing a const object with a key it lacks is not allowed.
  if (!first.is_object() || !first.contains("tag") || !first["tag"].is_string()) return std::nullopt;
  return first["tag"].get<std::string>();
}

}  // namespace

// Answers with the tag of a group that chooses its member itself, with kDirectCarrier for a direct
// outbound, and with nothing for a single node, a selector, an unknown tag or a malformed config.
std::optional<std::string> carrier_group(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  std::optional<std::string> target = catch_all_target(config);
  auto outbounds = config.find("outbounds");
  if (!target || outbounds == config.end() || !outbounds->is_array()) return std::nullopt;
  const Json* outbound = outbound_by_tag(*outbounds, *target);
  // Straight out, past every node (Direct routing, or a rule list whose
  // catch-all is the direct way): no pick carries anything.
  if (outbound && outbound->value("type", Json()) == "direct") return std::string(kDirectCarrier);
  if (!outbound || !outbound->contains("outbounds") || !(*outbound)["outbounds"].is_array()) return std::nullopt;
  // A selector stays on the member picked for it. A urltest group "auto" named by final is
  // returned as "auto"; the same group as a selector gives nothing.
  if (outbound->value("type", Json()) == "selector") return std::nullopt;
  return target;
}

std::optional<std::string> carrier_group_of_text(std::string_view text) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return carrier_group(*parsed);
}

// Looks at all outbounds without following the route, so a group counts here even if the catch-all
// does not lead to it.
bool has_self_choosing_group(const Json& config) {
  if (!config.is_object()) return false;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return false;
  return std::any_of(outbounds->begin(), outbounds->end(), [](const Json& outbound) {
    return outbound.is_object() && outbound.contains("outbounds") && outbound["outbounds"].is_array() &&
           outbound.value("type", Json()) != "selector";
  });
}

namespace {

// The member the group `entry` uses now, when the answer says one it has.
std::optional<std::string> member_now(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto now = entry.find("now");
  auto all = entry.find("all");
  // A node has no such field, which is how the chain walks below recognise their end.
  if (now == entry.end() || !now->is_string() || now->get<std::string>().empty()) return std::nullopt;
  // A name outside the group's own member list is not believed, so callers never store a member
  // the group does not have.
  if (all == entry.end() || !all->is_array() || std::find(all->begin(), all->end(), *now) == all->end()) {
    return std::nullopt;
  }
  return now->get<std::string>();
}

}  // namespace

// Maps each group to its present member. The groups in `first` and their chains are entered before
// the rest, so that they are kept when the answer holds more than kGroupMembersLimit groups.
std::map<std::string, std::string> group_members(const Json& answer, const std::vector<std::string>& first) {
  std::map<std::string, std::string> members;
  if (!answer.is_object()) return members;
  auto proxies = answer.find("proxies");
  if (proxies == answer.end() || !proxies->is_object()) return members;
  // The groups asked for first, each with the groups its member leads
  // through, until a node or a group already taken (a cycle).
  for (const std::string& name : first) {
    std::string next = name;
    // Each turn adds an entry or leaves the loop, so it ends. If A uses B and B uses the node n,
    // it stores A to B and B to n, then stops at n; if B uses A, it stops on meeting A again.
    while (members.size() < kGroupMembersLimit && !members.contains(next)) {
      auto entry = proxies->find(next);
      if (entry == proxies->end()) break;
      std::optional<std::string> now = member_now(*entry);
      if (!now) break;
      members.emplace(next, *now);
      next = *now;
    }
  }
  // Whatever room is left goes to the other groups, in the order the object yields them.
  for (auto it = proxies->begin(); it != proxies->end() && members.size() < kGroupMembersLimit; ++it) {
    if (members.contains(it.key())) continue;
    if (std::optional<std::string> now = member_now(it.value())) members.emplace(it.key(), std::move(*now));
  }
  return members;
}

// The carrier leads because the limits are spent from the front. Only the group names of the
// selections are used, since the present member comes from the core. A carrier that also has a
// selection appears twice, which the readers skip once it is in their map.
std::vector<std::string> groups_kept_first(const std::optional<std::string>& carrier,
                                           const std::map<std::string, std::string>& selections) {
  std::vector<std::string> first;
  if (carrier) first.push_back(*carrier);
  for (const auto& [group, choice] : selections) first.push_back(group);
  return first;
}

namespace {

// The groups named in `first` and the groups their members lead through,
// each read alone ("/proxies/<name>"), at most kGroupReadsAlone requests:
// for an answer too large to read whole. A group the core does not know,
// or a member that is a node, ends its chain.
Result<std::map<std::string, std::string>> read_chains_alone(const ControllerClient& client,
                                                            const ControllerAccess& access,
                                                            const std::vector<std::string>& first) {
  std::map<std::string, std::string> members;
  // Shared by all chains and counted per request, not per group: A to B to the node n costs three
  // reads for two entries.
  std::size_t reads = 0;
  for (const std::string& name : first) {
    std::string next = name;
    while (reads < kGroupReadsAlone && !members.contains(next)) {
      ControllerClient::Request request;
      request.method = "GET";
      // A name may hold a slash or a space, which would otherwise change the request path.
      request.path = "/proxies/" + percent_encode(next, percent_sets::kPathSegment);
      request.read_body = true;
      ++reads;
      Result<ControllerAnswer> answer = client.send(access, request);
      // A failed request or an unreadable body drops the whole result, while a status outside 200
      // to 299 ends only this chain.
      if (!answer) return fail(keys::kNetworkInfoReadFailed, answer.error().detail);
      if (answer->status < 200 || answer->status > 299) break;
      Result<Json> entry = parse_json_strict(answer->body);
      if (!entry) return fail(keys::kAutoNodeDataInvalid, entry.error().detail);
      std::optional<std::string> now = member_now(*entry);
      if (!now) break;
      members.emplace(next, *now);
      next = *now;
    }
  }
  return members;
}

}  // namespace

// Tries one request for everything and falls back to single reads only when the body was too
// large.
Result<std::map<std::string, std::string>> read_group_members(const ControllerClient& client,
                                                             const ControllerAccess& access,
                                                             const std::vector<std::string>& first) {
  ControllerClient::Request request;
  request.method = "GET";
  request.path = "/proxies";
  request.read_body = true;
  Result<ControllerAnswer> answer = client.send(access, request);
  // Thousands of groups over many nodes pass the body limit: what carries
  // the connection is still read, group by group.
  if (!answer && answer.error().key == ControllerClient::kTooLarge && !first.empty()) {
    // Without names in `first` there would be nothing to read singly, so that case goes on to the
    // error below.
    return read_chains_alone(client, access, first);
  }
  if (!answer) return fail(keys::kNetworkInfoReadFailed, answer.error().detail);
  // Unlike in the single reads, a bad status here fails the call, as no other answer is left to
  // use.
  if (answer->status < 200 || answer->status > 299) {
    return fail(keys::kNetworkInfoReadFailed, fmt::format("controller answered {}", answer->status));
  }
  Result<Json> parsed = parse_json_strict(answer->body);
  if (!parsed) return fail(keys::kAutoNodeDataInvalid, parsed.error().detail);
  // Valid JSON without a "proxies" object gives an empty map, not an error.
  return group_members(*parsed, first);
}

}  // namespace qm
