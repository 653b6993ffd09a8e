#include "connection/route_carrier.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "connection/controller.h"

namespace qm {

namespace {

// Actions after which the core goes on to the next rule.
constexpr std::array<std::string_view, 3> kPassingActions{"sniff", "resolve", "route-options"};

const Json* outbound_by_tag(const Json& outbounds, const std::string& tag) {
  for (const Json& outbound : outbounds) {
    if (outbound.is_object() && outbound.value("tag", Json()) == tag) return &outbound;
  }
  return nullptr;
}

// The tag the catch-all reaches, whatever kind of outbound it is.
std::optional<std::string> catch_all_target(const Json& config) {
  auto route = config.find("route");
  if (route != config.end() && route->is_object()) {
    auto rules = route->find("rules");
    if (rules != route->end() && rules->is_array()) {
      for (const Json& rule : *rules) {
        if (!rule.is_object() || rule.value("type", Json("default")) != "default") continue;
        bool plain = true;
        for (auto it = rule.begin(); it != rule.end(); ++it) {
          if (it.key() != "outbound" && it.key() != "action" && it.key() != "type") plain = false;
        }
        if (!plain) continue;
        Json action_value = rule.value("action", Json("route"));
        std::string action = action_value.is_string() ? action_value.get<std::string>() : std::string();
        if (std::find(kPassingActions.begin(), kPassingActions.end(), action) != kPassingActions.end()) continue;
        if (action != "route") return std::nullopt;
        auto outbound = rule.find("outbound");
        if (outbound == rule.end() || !outbound->is_string()) return std::nullopt;
        return outbound->get<std::string>();
      }
    }
    auto final_tag = route->find("final");
    if (final_tag != route->end() && final_tag->is_string() && !final_tag->get<std::string>().empty()) {
      return final_tag->get<std::string>();
    }
  }
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty()) return std::nullopt;
  const Json& first = outbounds->front();
  if (!first.is_object() || !first.contains("tag") || !first["tag"].is_string()) return std::nullopt;
  return first["tag"].get<std::string>();
}

}  // namespace

std::optional<std::string> carrier_group(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  std::optional<std::string> target = catch_all_target(config);
  auto outbounds = config.find("outbounds");
  if (!target || outbounds == config.end() || !outbounds->is_array()) return std::nullopt;
  const Json* outbound = outbound_by_tag(*outbounds, *target);
  if (!outbound || !outbound->contains("outbounds") || !(*outbound)["outbounds"].is_array()) return std::nullopt;
  if (outbound->value("type", Json()) == "selector") return std::nullopt;
  return target;
}

std::optional<std::string> carrier_group_of_text(std::string_view text) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return carrier_group(*parsed);
}

bool has_self_choosing_group(const Json& config) {
  if (!config.is_object()) return false;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return false;
  return std::any_of(outbounds->begin(), outbounds->end(), [](const Json& outbound) {
    return outbound.is_object() && outbound.contains("outbounds") && outbound["outbounds"].is_array() &&
           outbound.value("type", Json()) != "selector";
  });
}

std::map<std::string, std::string> group_members(const Json& answer) {
  std::map<std::string, std::string> members;
  if (!answer.is_object()) return members;
  auto proxies = answer.find("proxies");
  if (proxies == answer.end() || !proxies->is_object()) return members;
  for (auto it = proxies->begin(); it != proxies->end() && members.size() < kGroupMembersLimit; ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) continue;
    auto now = entry.find("now");
    auto all = entry.find("all");
    if (now == entry.end() || !now->is_string() || now->get<std::string>().empty()) continue;
    if (all == entry.end() || !all->is_array() || std::find(all->begin(), all->end(), *now) == all->end()) continue;
    members.emplace(it.key(), now->get<std::string>());
  }
  return members;
}

Result<std::map<std::string, std::string>> read_group_members(const ControllerClient& client,
                                                             const ControllerAccess& access) {
  ControllerClient::Request request;
  request.method = "GET";
  request.path = "/proxies";
  request.read_body = true;
  Result<ControllerAnswer> answer = client.send(access, request);
  if (!answer) return fail(keys::kNetworkInfoReadFailed, answer.error().detail);
  if (answer->status < 200 || answer->status > 299) {
    return fail(keys::kNetworkInfoReadFailed, fmt::format("controller answered {}", answer->status));
  }
  Result<Json> parsed = parse_json_strict(answer->body);
  if (!parsed) return fail(keys::kAutoNodeDataInvalid, parsed.error().detail);
  return group_members(*parsed);
}

}  // namespace qm
