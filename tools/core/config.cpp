/*
 * Turns configuration text into a CoreConfig in two steps. The text is first folded into one tree,
 * where the spellings of an option share a single name and repeated options are merged; the
 * section parsers then read that tree, looking names up by exact spelling, so they must not be
 * given an unfolded document. Each parser fills its own part of the shared config, and the first
 * error ends the parse.
 */
#include "config.h"

#include <charconv>
#include <set>

#include "address.h"
#include "config_parts.h"
#include "config_policy/member_names.h"

namespace qm::core {

namespace config_parts {

// A lone string becomes a list of one. An empty array gives an empty list without error, so a
// caller that needs entries must check for that itself; null is refused.
Result<std::vector<std::string>> string_list(const Json& value, const std::string& where) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
    return out;
  }
  if (!value.is_array()) return fail("config.invalid", where + ": expected a string or an array of strings");
  for (const auto& item : value) {
    if (!item.is_string()) return fail("config.invalid", where + ": expected strings only");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Only an absent member gives the fallback. A null, a negative number or a fraction is an error,
// and the upper range is left to the caller.
Result<std::uint64_t> unsigned_member(const Json& object, const char* name, std::uint64_t fallback,
                                      const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned()) return fail("config.invalid", where + "." + name + ": expected a whole number");
  return it->get<std::uint64_t>();
}

}  // namespace config_parts

namespace {

using config_parts::unsigned_member;

// An absent or null section keeps the defaults, but a null inside it is refused like any other
// wrong type.
Status parse_log(const Json& root, CoreConfig& config) {
  auto it = root.find("log");
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_object()) return fail("config.invalid", "log: expected an object");
  if (auto d = it->find("disabled"); d != it->end()) {
    if (!d->is_boolean()) return fail("config.invalid", "log.disabled: expected a boolean");
    config.log.disabled = d->get<bool>();
  }
  if (auto t = it->find("timestamp"); t != it->end()) {
    if (!t->is_boolean()) return fail("config.invalid", "log.timestamp: expected a boolean");
    config.log.timestamp = t->get<bool>();
  }
  if (auto l = it->find("level"); l != it->end()) {
    if (!l->is_string() || !parse_severity(l->get<std::string>(), config.log.level)) {
      return fail("config.invalid", "log.level: unknown level");
    }
  }
  return {};
}

Status parse_inbounds(const Json& root, CoreConfig& config) {
  auto it = root.find("inbounds");
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_array()) return fail("config.invalid", "inbounds: expected an array");
  std::set<std::string> tags;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& in = (*it)[i];
    std::string where = "inbounds[" + std::to_string(i) + "]";
    if (!in.is_object() || !in.contains("type") || !in["type"].is_string()) {
      return fail("config.invalid", where + ": expected an object with a string \"type\"");
    }
    std::string type = in["type"].get<std::string>();
    // An inbound without a tag is known by its type, so two untagged "mixed" inbounds clash as
    // duplicates.
    std::string tag = type;
    if (auto t = in.find("tag"); t != in.end()) {
      if (!t->is_string() || t->get<std::string>().empty())
        return fail("config.invalid", where + ".tag: expected a string");
      tag = t->get<std::string>();
    }
    // Registered before the type is looked at, so an inbound that is not served still reserves its
    // tag.
    if (!tags.insert(tag).second) return fail("config.invalid", where + ": duplicate tag \"" + tag + "\"");
    if (type != "mixed" && type != "http" && type != "socks") {
      config.warnings.push_back("inbound \"" + tag + "\" of type \"" + type + "\" is not served by the stand-in");
      continue;
    }
    Inbound inbound;
    inbound.tag = tag;
    inbound.listen = "127.0.0.1";
    if (auto l = in.find("listen"); l != in.end()) {
      if (!l->is_string()) return fail("config.invalid", where + ".listen: expected a string");
      inbound.listen = l->get<std::string>();
    }
    // A missing port falls back to 0, which the range check below refuses.
    ASSIGN_OR_RETURN(auto port, unsigned_member(in, "listen_port", 0, where));
    if (port == 0 || port > 65535) return fail("config.invalid", where + ".listen_port: expected 1-65535");
    inbound.port = static_cast<std::uint16_t>(port);
    config.inbounds.push_back(std::move(inbound));
  }
  return {};
}

Status parse_controller(const Json& root, CoreConfig& config) {
  auto it = root.find("experimental");
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_object()) return fail("config.invalid", "experimental: expected an object");
  auto api = it->find("clash_api");
  if (api == it->end() || api->is_null()) return {};
  if (!api->is_object()) return fail("config.invalid", "experimental.clash_api: expected an object");
  auto listen = api->find("external_controller");
  // No address, or an empty one, means no controller: config.controller stays unset and the secret
  // is not looked at.
  if (listen == api->end() || (listen->is_string() && listen->get<std::string>().empty())) return {};
  if (!listen->is_string())
    return fail("config.invalid", "experimental.clash_api.external_controller: expected a string");
  ControllerSettings settings;
  settings.listen = listen->get<std::string>();
  // Only tests the form; the settings keep the address as text.
  if (!parse_host_port(settings.listen)) {
    return fail("config.invalid", "experimental.clash_api.external_controller: expected host:port");
  }
  if (auto secret = api->find("secret"); secret != api->end()) {
    if (!secret->is_string()) return fail("config.invalid", "experimental.clash_api.secret: expected a string");
    settings.secret = secret->get<std::string>();
  }
  config.controller = std::move(settings);
  return {};
}

}  // namespace

namespace {

// A later value for an option replaces the earlier one, except that an
// object fills the earlier object further, member by member.
void merge_later(Json& earlier, Json&& later) {
  // Members are merged only when both sides are objects; otherwise the later value replaces the
  // earlier one whole, so arrays are not joined. {"x":1,"y":2} followed by {"y":3} gives
  // {"x":1,"y":3}.
  if (!earlier.is_object() || !later.is_object()) {
    earlier = std::move(later);
    return;
  }
  for (auto&& [name, member] : later.items()) {
    auto it = earlier.find(name);
    if (it == earlier.end()) {
      earlier[name] = std::move(member);
    } else {
      merge_later(*it, std::move(member));
    }
  }
}

// Rebuilds the tree with folded option names, visiting members in the order Tree keeps them, which
// settles which spelling counts as later. `entries` says that this object's members are map
// entries, whose names are data and stay as written.
template <class Tree>
Json fold_tree(const Tree& value, bool entries) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(fold_tree(element, false));
    return out;
  }
  // Scalars are taken as they are: a text round trip for each of a large
  // domain list's names cost the check seconds.
  if (!value.is_object()) return Json(value);
  Json out = Json::object();
  for (const auto& [name, member] : value.items()) {
    std::string key = entries ? name : fold_member_name(name);
    // The members of a map entry's value are options again, so the flag lasts one level. Without
    // the test on `entries`, an entry that happens to be named like a map option would have its
    // own options left unfolded.
    Json folded = fold_tree(member, !entries && holds_map_entries(key));
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = std::move(folded);
    } else if (entries) {
      *it = std::move(folded);
    } else {
      // "Log" with a level followed by "log" with "disabled" ends as one "log" object holding both
      // members.
      merge_later(*it, std::move(folded));
    }
  }
  return out;
}

}  // namespace

Json fold_as_core(const Json& document) { return fold_tree(document, false); }

Result<Json> read_core_document(std::string_view text) {
  // The strict reader's limits first; then the text again in its own
  // order, which decides which of two spellings is the later.
  auto checked = parse_json_strict(text);
  if (!checked) return std::unexpected(checked.error());
  // This parse throws on malformed text; the strict reading above has already turned that case
  // into an error result.
  return fold_tree(OrderedJson::parse(text), false);
}

namespace {

// Outbounds come before the route because the final tag can fall back to the first outbound, which
// must be in the config by then.
Result<CoreConfig> parse_folded_document(const Json& document) {
  if (!document.is_object()) return fail("config.invalid", "the configuration is not a JSON object");
  CoreConfig config;
  RETURN_IF_ERROR(parse_log(document, config));
  RETURN_IF_ERROR(parse_inbounds(document, config));
  RETURN_IF_ERROR(config_parts::parse_outbounds(document, config));
  RETURN_IF_ERROR(config_parts::parse_route(document, config));
  RETURN_IF_ERROR(parse_controller(document, config));
  return config;
}

}  // namespace

// A text read by read_core_document is folded already; folding it again
// would cost a large rule set's check as much once more.
Result<CoreConfig> parse_core_config(std::string_view text) {
  auto document = read_core_document(text);
  if (!document) return fail("config.invalid", "not JSON: " + document.error().detail);
  return parse_folded_document(*document);
}

// The given document holds its members in name order, not text order, so of "Log" and "log" the
// lower-case one counts as later, wherever it stood in the text.
Result<CoreConfig> parse_core_document(const Json& given) { return parse_folded_document(fold_as_core(given)); }

}  // namespace qm::core
