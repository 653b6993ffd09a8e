// Outbounds, endpoints and groups of the configuration.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "config_parts.h"
#include "config_policy/member_checks.h"
#include "config_policy/outbound_schema.h"

namespace qm::core::config_parts {

namespace {

// How the stand-in runs an outbound of a type the member check knows.
OutboundKind outbound_kind_of(std::string_view type) {
  if (type == "direct") return OutboundKind::kDirect;
  // A "dns" outbound is run as a block.
  if (type == "block" || type == "dns") return OutboundKind::kBlock;
  if (type == "selector") return OutboundKind::kSelector;
  if (type == "urltest" || type == "clash-url-test") return OutboundKind::kUrlTest;
  if (type == "clash-fallback") return OutboundKind::kFallback;
  if (type == "clash-load-balance") return OutboundKind::kLoadBalance;
  if (type == "http") return OutboundKind::kHttpUpstream;
  // Types without a case above are run as a proxy; names the member check does not know are
  // expected to be refused before this point.
  return OutboundKind::kProxy;
}

Status parse_knobs(const Json& object, const std::string& where, OutboundKnobs& knobs) {
  ASSIGN_OR_RETURN(knobs.delay_ms, unsigned_member(object, "fake_delay_ms", 0, where));
  ASSIGN_OR_RETURN(knobs.rate_bps, unsigned_member(object, "fake_rate_bps", 0, where));
  if (auto r = object.find("fake_refuse"); r != object.end()) {
    if (!r->is_boolean()) return fail("config.invalid", where + ".fake_refuse: expected a boolean");
    knobs.refuse = r->get<bool>();
  }
  return {};
}

// An absent or null member gives the fallback, while zero and negative durations are refused. The
// text is read without a type test, so this may run only after check_outbound_members.
Result<std::chrono::milliseconds> duration_member(const Json& object, const char* name, std::chrono::milliseconds fallback,
                                                  const std::string& where) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  // The member checks saw a duration text already.
  ASSIGN_OR_RETURN(auto value, parse_duration(it->get<std::string>()));
  if (value.count() <= 0) return fail("config.invalid", where + "." + name + ": must be positive");
  return value;
}

BalanceStrategy balance_strategy(const Json& object) {
  const Json* set = members::set_member(object, "strategy");
  std::string strategy = set ? set->get<std::string>() : std::string();
  if (strategy == "round-robin") return BalanceStrategy::kRoundRobin;
  if (strategy == "sticky-sessions") return BalanceStrategy::kStickySessions;
  // Also the answer for an absent strategy or a name not listed above; neither is an error here.
  return BalanceStrategy::kConsistentHashing;
}

// The members are read first because the default is looked up among them. Selectors pass through
// the measuring options as well, so a bad "interval" is refused there too.
Status parse_group(const Json& object, const std::string& where, Outbound& out) {
  const Json* list = members::set_member(object, "outbounds");
  if (list == nullptr) return fail("config.invalid", where + ".outbounds: missing");
  ASSIGN_OR_RETURN(out.members, string_list(*list, where + ".outbounds"));
  if (out.members.empty()) return fail("config.invalid", where + ".outbounds: a group needs members");
  if (auto d = object.find("default"); d != object.end() && !d->is_null()) {
    out.default_member = d->get<std::string>();
    if (std::find(out.members.begin(), out.members.end(), out.default_member) == out.members.end()) {
      return fail("config.invalid", where + ".default: not a member of the group");
    }
  }
  // The fallback is the value already in `out`, so the defaults of three minutes here and five
  // seconds for the timeout live in the struct alone.
  ASSIGN_OR_RETURN(out.interval, duration_member(object, "interval", out.interval, where));
  ASSIGN_OR_RETURN(out.probe_timeout, duration_member(object, "timeout", out.probe_timeout, where));
  ASSIGN_OR_RETURN(out.tolerance_ms, unsigned_member(object, "tolerance", 0, where));
  out.strategy = balance_strategy(object);
  return {};
}

Status parse_server(const Json& object, const std::string& where, bool port_required, Outbound& out) {
  auto server = object.find("server");
  if (server == object.end() || !server->is_string() || server->get<std::string>().empty()) {
    return fail("config.invalid", where + ".server: expected a string");
  }
  out.server = server->get<std::string>();
  ASSIGN_OR_RETURN(auto port, unsigned_member(object, "server_port", 0, where));
  // Tested before the narrowing below, which would turn 65536 into 0. Where the port is optional,
  // 0 stands for "not given" and is accepted.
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
  // Must come before the reads below: several of them take a member as a string without testing
  // its type.
  RETURN_IF_ERROR(check_outbound_members(object, where, endpoint));
  Outbound out;
  out.type = object["type"].get<std::string>();
  // Endpoints are run as proxies whatever their type says.
  out.kind = endpoint ? OutboundKind::kProxy : outbound_kind_of(out.type);
  out.tag = out.type;
  if (auto t = object.find("tag"); t != object.end()) {
    if (!t->is_string() || t->get<std::string>().empty())
      return fail("config.invalid", where + ".tag: expected a string");
    out.tag = t->get<std::string>();
  }
  RETURN_IF_ERROR(parse_knobs(object, where, out.knobs));
  if (const Json* detour = members::set_member(object, "detour")) out.detour = detour->get<std::string>();
  // Groups get members and no server. Another outbound without a server keeps `server` unset, and
  // one with a server must also give a port only if it is an HTTP upstream.
  if (out.is_group()) {
    RETURN_IF_ERROR(parse_group(object, where, out));
  } else if (members::set_member(object, "server") != nullptr) {
    RETURN_IF_ERROR(parse_server(object, where, out.kind == OutboundKind::kHttpUpstream, out));
  }
  return out;
}

// A dial's resolver names one of the document's DNS servers.
Status check_resolver(const Json& object, const std::string& where, const std::set<std::string>& dns_servers) {
  const Json* resolver = members::set_member(object, "domain_resolver");
  if (resolver == nullptr) return {};
  // The resolver is either the server's tag itself or an object whose "server" member holds it.
  std::string server = resolver->is_string() ? resolver->get<std::string>() : resolver->value("server", std::string());
  if (!dns_servers.contains(server)) {
    return fail("config.invalid", where + ".domain_resolver: unknown DNS server \"" + server + "\"");
  }
  return {};
}

// Groups may name groups, but never themselves through any path.
Status check_group_cycles(const std::vector<Outbound>& outbounds) {
  // Depth-first walk that also refuses members no outbound carries. With A naming B and B naming
  // A, A is active when B is visited, so the error reads as a loop through A at B. A group that
  // lists itself is caught the same way.
  std::map<std::string, const Outbound*> by_tag;
  for (const auto& o : outbounds) by_tag[o.tag] = &o;
  // kNone must stay first with value 0, because marks[...] creates an unseen tag's mark as zero.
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
    // Done, not merely seen: a member shared by two groups is no loop and is not walked again.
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
    // `tags` is shared by both lists, so an endpoint cannot reuse an outbound's tag. Untagged
    // entries count under their type, so two untagged "direct" outbounds clash.
    if (!tags.insert(out.tag).second) return fail("config.invalid", where + ": duplicate tag \"" + out.tag + "\"");
    config.outbounds.push_back(std::move(out));
  }
  return {};
}

// Servers without a string tag are passed over without an error, as is a missing or malformed
// "dns" section; a resolver naming such a server is then reported as unknown.
std::set<std::string> dns_server_tags(const Json& root) {
  std::set<std::string> tags;
  const Json* dns = members::set_member(root, "dns");
  const Json* servers = dns && dns->is_object() ? members::set_member(*dns, "servers") : nullptr;
  if (servers == nullptr || !servers->is_array()) return tags;
  for (const Json& server : *servers) {
    if (server.is_object() && server.contains("tag") && server["tag"].is_string()) tags.insert(server["tag"]);
  }
  return tags;
}

// What a dial names besides itself: the outbound it goes through and the
// DNS server that resolves its server's name.
Status check_dial_references(const Json& root, const char* name, const std::set<std::string>& tags) {
  auto it = root.find(name);
  // Nothing to report here: parse_list has already refused a list that is neither null nor an
  // array, and has checked that each element is an object.
  if (it == root.end() || !it->is_array()) return {};
  std::set<std::string> dns_servers = dns_server_tags(root);
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& object = (*it)[i];
    std::string where = std::string(name) + "[" + std::to_string(i) + "]";
    if (const Json* detour = members::set_member(object, "detour"); detour && !tags.contains(detour->get<std::string>())) {
      return fail("config.invalid", where + ".detour: unknown outbound \"" + detour->get<std::string>() + "\"");
    }
    RETURN_IF_ERROR(check_resolver(object, where, dns_servers));
  }
  return {};
}

}  // namespace

// Both lists are read before any reference is checked, so a detour may name an outbound further
// down or an endpoint.
Status parse_outbounds(const Json& root, CoreConfig& config) {
  std::set<std::string> tags;
  RETURN_IF_ERROR(parse_list(root, "outbounds", false, tags, config));
  RETURN_IF_ERROR(parse_list(root, "endpoints", true, tags, config));
  RETURN_IF_ERROR(check_dial_references(root, "outbounds", tags));
  RETURN_IF_ERROR(check_dial_references(root, "endpoints", tags));
  // Only when both lists are empty; a lone endpoint is enough to leave out the implied direct
  // outbound.
  if (config.outbounds.empty()) {
    Outbound direct;
    direct.tag = "direct";
    direct.type = "direct";
    config.outbounds.push_back(direct);
  }
  // Runs on the joined list, since a group may have endpoints as members.
  return check_group_cycles(config.outbounds);
}

}  // namespace qm::core::config_parts
