/*
 * Switches a selector group of the running core to another member and reads the automatic group,
 * both through requests to the core's controller. The command functions take arguments and shared
 * state from the call, check the access and pass on to switch_node or read_auto_selection, which
 * fetch the access again because it can change in between. No record lock is held during a
 * request. Afterwards the access it used tells whether the same core still runs, so a replaced
 * core's answer is neither recorded nor returned. The JSON helpers skip members they cannot use
 * instead of failing.
 */
#include "connection/node_selection.h"

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/percent.h"
#include "connection/connection_commands.h"
#include "connection/connection_record.h"
#include "host/app.h"
#include "host/args.h"

namespace qm {

namespace {

// Only the last history element counts, with no falling back to an older one: delays of 120 and
// then 0 give nothing, not 120.
std::optional<std::uint64_t> usable_delay(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto history = entry.find("history");
  if (history == entry.end() || !history->is_array() || history->empty()) return std::nullopt;
  const Json& last = history->back();
  if (!last.is_object()) return std::nullopt;
  auto delay = last.find("delay");
  if (delay == last.end() || !delay->is_number_integer()) return std::nullopt;
  // The JSON library stores signed and unsigned integers apart. Reading a large unsigned value as
  // signed could make it negative, so each kind is read in its own type.
  if (delay->is_number_unsigned()) {
    std::uint64_t value = delay->get<std::uint64_t>();
    return value > 0 ? std::optional(value) : std::nullopt;
  }
  std::int64_t value = delay->get<std::int64_t>();
  // The sign is tested before the cast; -1 would otherwise become 18446744073709551615.
  return value > 0 ? std::optional(static_cast<std::uint64_t>(value)) : std::nullopt;
}

}  // namespace

OrderedJson auto_selection_json(const AutoSelection& selection) {
  OrderedJson delays = OrderedJson::object();
  // The map is sorted by name, so the members come out in name order, not in the order of the
  // group.
  for (const auto& [name, delay] : selection.delays) delays[name] = delay;
  return OrderedJson{{"tag", selection.tag},
                     {"delay", selection.delay ? OrderedJson(*selection.delay) : OrderedJson(nullptr)},
                     {"delays", std::move(delays)}};
}

std::optional<AutoSelection> parse_auto_selection(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto proxies = answer.find("proxies");
  if (proxies == answer.end() || !proxies->is_object()) return std::nullopt;
  auto group = proxies->find(std::string(kAutoGroupName));
  if (group == proxies->end() || !group->is_object()) return std::nullopt;
  auto now = group->find("now");
  if (now == group->end() || !now->is_string()) return std::nullopt;

  AutoSelection selection;
  selection.tag = now->get<std::string>();
  // From here on nothing makes the answer unusable: a missing "all", or members without an entry
  // or a usable delay, only leave gaps in the delays.
  auto all = group->find("all");
  if (all != group->end() && all->is_array()) {
    for (const Json& member : *all) {
      if (!member.is_string()) continue;
      auto entry = proxies->find(member.get<std::string>());
      if (entry == proxies->end()) continue;
      if (std::optional<std::uint64_t> delay = usable_delay(*entry)) {
        selection.delays.insert_or_assign(member.get<std::string>(), *delay);
      }
    }
  }
  // The chosen member's own delay goes first, and the group's own history is the fallback. If "a"
  // is in use and its last delay is 0 while the group's is 85, the delay is 85 and "a" is absent
  // from the delays.
  if (auto it = selection.delays.find(selection.tag); it != selection.delays.end()) {
    selection.delay = it->second;
  } else {
    selection.delay = usable_delay(*group);
  }
  return selection;
}

std::map<std::string, std::string> selector_choices(const Json& config) {
  std::map<std::string, std::string> choices;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return choices;
  for (const Json& outbound : *outbounds) {
    // With a null default, an outbound that has no type compares unequal and is skipped.
    if (!outbound.is_object() || outbound.value("type", Json()) != "selector") continue;
    auto tag = outbound.find("tag");
    auto members = outbound.find("outbounds");
    if (tag == outbound.end() || !tag->is_string() || members == outbound.end() || !members->is_array()) continue;
    std::optional<std::string> first;
    std::optional<std::string> chosen;
    auto wanted = outbound.find("default");
    // With members "a" and "b", a default of "b" gives "b", while a default of "x" matches no
    // member and gives "a".
    for (const Json& member : *members) {
      if (!member.is_string()) continue;
      if (!first) first = member.get<std::string>();
      if (wanted != outbound.end() && *wanted == member) chosen = member.get<std::string>();
    }
    // Both are empty when the group has no text member, and it is then left out. If two groups
    // share a tag, the later one wins.
    if (chosen || first) choices.insert_or_assign(tag->get<std::string>(), chosen ? *chosen : *first);
  }
  return choices;
}

Result<Json> switch_node(const PublishedConnection& connection, const ControllerClient& client, std::string_view tag,
                         std::string_view selector, ConnectionRecordLock* record, host::EventHub* events) {
  ASSIGN_OR_RETURN(NodeControllerAccess node, require_controller_access(connection));
  if (!node.access) return fail(keys::kNodeSwitchNotConnected);
  // Encoding the path would not help with these two, since dot segments are resolved away:
  // "/proxies/.." would end up at "/".
  if (selector == "." || selector == "..") return fail(keys::kNodeSwitchFailed, "selector names no group");
  ControllerClient::Request request;
  request.method = "PUT";
  request.path = "/proxies/" + percent_encode(selector, percent_sets::kPathSegment);
  request.json_body = dump_json(Json{{"name", std::string(tag)}});
  Result<ControllerAnswer> answer = client.send(*node.access, request);
  if (!answer) return fail(keys::kNodeSwitchFailed, answer.error().detail);
  // A redirect is not a switch: the group was not changed.
  if (answer->status < 200 || answer->status > 299) {
    return fail(keys::kNodeSwitchFailed, fmt::format("controller answered {}", answer->status));
  }
  // Only for the core that was asked: a core started meanwhile runs with
  // its configuration's choices.
  if (record) {
    // The core has already switched, so nothing below turns the answer into an error. A poisoned
    // record or another controller only means that the switch is not noted.
    LockedConnectionRecord locked = record->lock();
    if (!locked.poisoned() && locked->controller == node.access) {
      locked->selections.insert_or_assign(std::string(selector), std::string(tag));
      // Another node: what the last one failed to answer says nothing of it.
      locked->node_unanswered = false;
      // The controller's next answer says the same; until then the pages
      // must not show the member before the switch.
      if (auto group = locked->groups.find(std::string(selector)); group != locked->groups.end()) group->second = std::string(tag);
      // Sent with the lock still held and after all changes above, so pages get one consistent
      // state.
      if (events) emit_connection_state(*events, *locked);
    }
  }
  return Json(nullptr);
}

Result<OrderedJson> read_auto_selection(const PublishedConnection& connection, const ControllerClient& client) {
  ASSIGN_OR_RETURN(NodeControllerAccess before, require_controller_access(connection));
  if (!before.access) return OrderedJson(nullptr);
  ControllerClient::Request request;
  request.method = "GET";
  request.path = "/proxies";
  // The body is needed here, unlike in switch_node, where the status alone decides.
  request.read_body = true;
  Result<ControllerAnswer> answer = client.send(*before.access, request);
  if (!answer) {
    const std::string& why = answer.error().key;
    if (why == ControllerClient::kTooLarge) return fail(keys::kNetworkInfoTooLarge, answer.error().detail);
    if (why == ControllerClient::kRead) return fail(keys::kNetworkInfoReadFailed, answer.error().detail);
    return fail(keys::kAutoNodeUnavailable, answer.error().detail);
  }
  // Has to come before the range check below, which would report a 404 as an error instead of
  // null.
  if (answer->status == 404) return OrderedJson(nullptr);
  if (answer->status < 200 || answer->status > 299) {
    return fail(keys::kAutoNodeUnavailable, fmt::format("controller answered {}", answer->status));
  }
  Result<Json> parsed = parse_json_strict(answer->body);
  if (!parsed) return fail(keys::kAutoNodeDataInvalid, parsed.error().detail);
  // The core may have stopped or been replaced during the request. The new access is tested for
  // presence before it is compared, and a difference discards the answer, whose delays belong to
  // the earlier core.
  ASSIGN_OR_RETURN(NodeControllerAccess after, require_controller_access(connection));
  if (!after.access || *after.access != *before.access) return fail(keys::kConnectionSessionChanged);
  std::optional<AutoSelection> selection = parse_auto_selection(*parsed);
  if (!selection) return OrderedJson(nullptr);
  return auto_selection_json(*selection);
}

Result<Json> select_node(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(std::string tag, host::arg<std::string>(call, "tag"));
  ASSIGN_OR_RETURN(std::optional<std::string> selector, host::optional_arg<std::string>(call, "selector"));
  // The access is checked before the client, as the answers' order requires.
  ASSIGN_OR_RETURN(NodeControllerAccess node, require_controller_access(*connection));
  if (!node.access) return fail(keys::kNodeSwitchNotConnected);
  std::shared_ptr<ControllerClient> client = auto_node_client();
  ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  // Without an app there is nobody to tell, but the switch is still written into the record.
  host::EventHub* events = call.app ? &call.app->events() : nullptr;
  // A call that names no selector switches the group "select". The shared pointers held here keep
  // the connection, client and record alive until the request is over.
  return switch_node(*connection, *client, tag, selector.value_or("select"), record.get(), events);
}

Result<OrderedJson> get_auto_selection(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(NodeControllerAccess node, require_controller_access(*connection));
  // Not being connected is an ordinary answer for a read, so it gives null where select_node gives
  // an error.
  if (!node.access) return OrderedJson(nullptr);
  std::shared_ptr<ControllerClient> client = auto_node_client();
  return read_auto_selection(*connection, *client);
}

}  // namespace qm
