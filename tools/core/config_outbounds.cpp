// Outbounds, endpoints and groups of the configuration.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "config_parts.h"

namespace qm::core::config_parts {

namespace {

Status parse_knobs(const Json& object, const std::string& where, OutboundKnobs& knobs) {
  ASSIGN_OR_RETURN(knobs.delay_ms, unsigned_member(object, "fake_delay_ms", 0, where));
  ASSIGN_OR_RETURN(knobs.rate_bps, unsigned_member(object, "fake_rate_bps", 0, where));
  if (auto r = object.find("fake_refuse"); r != object.end()) {
    if (!r->is_boolean()) return fail("config.invalid", where + ".fake_refuse: expected a boolean");
    knobs.refuse = r->get<bool>();
  }
  return {};
}

Status parse_group(const Json& object, const std::string& where, Outbound& out) {
  auto members = object.find("outbounds");
  if (members == object.end()) return fail("config.invalid", where + ".outbounds: missing");
  ASSIGN_OR_RETURN(out.members, string_list(*members, where + ".outbounds"));
  if (out.members.empty()) return fail("config.invalid", where + ".outbounds: a group needs members");
  if (auto d = object.find("default"); d != object.end()) {
    if (!d->is_string()) return fail("config.invalid", where + ".default: expected a string");
    out.default_member = d->get<std::string>();
    if (std::find(out.members.begin(), out.members.end(), out.default_member) == out.members.end()) {
      return fail("config.invalid", where + ".default: not a member of the group");
    }
  }
  if (auto i = object.find("interval"); i != object.end()) {
    if (!i->is_string()) return fail("config.invalid", where + ".interval: expected a duration text");
    ASSIGN_OR_RETURN(out.interval, parse_duration(i->get<std::string>()));
    if (out.interval.count() <= 0) return fail("config.invalid", where + ".interval: must be positive");
  }
  return {};
}

Status parse_server(const Json& object, const std::string& where, bool port_required, Outbound& out) {
  auto server = object.find("server");
  if (server == object.end() || !server->is_string() || server->get<std::string>().empty()) {
    return fail("config.invalid", where + ".server: expected a string");
  }
  out.server = server->get<std::string>();
  ASSIGN_OR_RETURN(auto port, unsigned_member(object, "server_port", 0, where));
  if (port > 65535 || (port_required && port == 0)) {
    return fail("config.invalid", where + ".server_port: expected 1-65535");
  }
  out.server_port = static_cast<std::uint16_t>(port);
  return {};
}

Result<Outbound> parse_outbound(const Json& object, const std::string& where, bool endpoint) {
  if (!object.is_object() || !object.contains("type") || !object["type"].is_string()) {
    return fail("config.invalid", where + ": expected an object with a string \"type\"");
  }
  Outbound out;
  out.type = object["type"].get<std::string>();
  out.tag = out.type;
  if (auto t = object.find("tag"); t != object.end()) {
    if (!t->is_string() || t->get<std::string>().empty())
      return fail("config.invalid", where + ".tag: expected a string");
    out.tag = t->get<std::string>();
  }
  RETURN_IF_ERROR(parse_knobs(object, where, out.knobs));
  if (endpoint) {
    out.kind = OutboundKind::kProxy;
  } else if (out.type == "direct") {
    out.kind = OutboundKind::kDirect;
  } else if (out.type == "block" || out.type == "dns") {
    out.kind = OutboundKind::kBlock;
  } else if (out.type == "selector" || out.type == "urltest") {
    out.kind = out.type == "selector" ? OutboundKind::kSelector : OutboundKind::kUrlTest;
    RETURN_IF_ERROR(parse_group(object, where, out));
  } else if (out.type == "http") {
    out.kind = OutboundKind::kHttpUpstream;
    RETURN_IF_ERROR(parse_server(object, where, true, out));
  } else {
    out.kind = OutboundKind::kProxy;
    RETURN_IF_ERROR(parse_server(object, where, false, out));
  }
  return out;
}

// Groups may name groups, but never themselves through any path.
Status check_group_cycles(const std::vector<Outbound>& outbounds) {
  std::map<std::string, const Outbound*> by_tag;
  for (const auto& o : outbounds) by_tag[o.tag] = &o;
  enum Mark { kNone, kActive, kDone };
  std::map<std::string, Mark> marks;
  std::function<Status(const Outbound&)> visit = [&](const Outbound& o) -> Status {
    marks[o.tag] = kActive;
    for (const auto& member : o.members) {
      auto it = by_tag.find(member);
      if (it == by_tag.end())
        return fail("config.invalid", "outbound \"" + o.tag + "\": unknown member \"" + member + "\"");
      Mark mark = marks[member];
      if (mark == kActive)
        return fail("config.invalid", "outbound \"" + o.tag + "\": group loop through \"" + member + "\"");
      if (mark == kNone) RETURN_IF_ERROR(visit(*it->second));
    }
    marks[o.tag] = kDone;
    return {};
  };
  for (const auto& o : outbounds) {
    if (marks[o.tag] == kNone) RETURN_IF_ERROR(visit(o));
  }
  return {};
}

Status parse_list(const Json& root, const char* name, bool endpoints, std::set<std::string>& tags, CoreConfig& config) {
  auto it = root.find(name);
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_array()) return fail("config.invalid", std::string(name) + ": expected an array");
  for (std::size_t i = 0; i < it->size(); ++i) {
    std::string where = std::string(name) + "[" + std::to_string(i) + "]";
    ASSIGN_OR_RETURN(auto out, parse_outbound((*it)[i], where, endpoints));
    if (!tags.insert(out.tag).second) return fail("config.invalid", where + ": duplicate tag \"" + out.tag + "\"");
    config.outbounds.push_back(std::move(out));
  }
  return {};
}

}  // namespace

Status parse_outbounds(const Json& root, CoreConfig& config) {
  std::set<std::string> tags;
  RETURN_IF_ERROR(parse_list(root, "outbounds", false, tags, config));
  RETURN_IF_ERROR(parse_list(root, "endpoints", true, tags, config));
  if (config.outbounds.empty()) {
    Outbound direct;
    direct.tag = "direct";
    direct.type = "direct";
    config.outbounds.push_back(direct);
  }
  return check_group_cycles(config.outbounds);
}

}  // namespace qm::core::config_parts
