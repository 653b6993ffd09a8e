#include "desktop/tray_menu.h"

#include <array>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "host/args.h"

namespace qm::desktop {

namespace {

using platform::TrayEntry;
using platform::TrayEntryKind;

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kBuiltInLabels = {{
    {"open", "Show window"},
    {"system", "System proxy"},
    {"tun", "TUN mode"},
    {"route-title", "Proxy mode"},
    {"global", "Global"},
    {"rule", "Rule"},
    {"direct", "Direct"},
    {"profile", "Proxy group"},
    {"node-list", "Select node"},
    {"connect", "Connect"},
    {"disconnect", "Disconnect"},
    {"more", "More"},
    {"sub", "Subscriptions…"},
    {"settings", "Settings…"},
    {"help", "Help…"},
    {"quit", "Quit Quenmoor"},
    {"connected", "Connected"},
    {"reconnecting", "Reconnecting…"},
    {"failed", "Connection failed"},
    {"idle", "Disconnected"},
}};

constexpr std::string_view kStatusPrefix = "Quenmoor · ";
constexpr std::size_t kNodeTitleChars = 28;
constexpr std::size_t kProfileChars = 40;

// The fields of the record, in their declared order (an array gives them
// by position).
enum class Field { kShowTraySpeed, kMode, kRoute, kNode, kSelected, kNodes, kProfile, kReady, kBusy, kLabels };
constexpr std::array<std::string_view, 10> kFieldNames = {"showTraySpeed", "mode", "route", "node", "selected",
                                                           "nodes", "profile", "ready", "busy", "labels"};

Error field_error(std::string_view field, const Error& inner) {
  return Error{inner.key + " for field `" + std::string(field) + "`", {}};
}

template <class T>
Result<T> convert(std::string_view field, const Json& value) {
  Result<T> converted = host::ArgConverter<T>::convert(value);
  if (!converted) return fail(field_error(field, converted.error()));
  return converted;
}

Result<TrayNode> parse_node(const Json& value) {
  const Json* id = nullptr;
  const Json* name = nullptr;
  const Json* enabled = nullptr;
  if (value.is_array()) {
    if (value.size() < 3) return fail("invalid length " + std::to_string(value.size()) + ", expected struct TrayNode with 3 elements");
    id = &value[0];
    name = &value[1];
    enabled = &value[2];
  } else if (value.is_object()) {
    auto get = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    id = get("id");
    name = get("name");
    enabled = get("enabled");
    if (!id) return fail("missing field `id`");
    if (!name) return fail("missing field `name`");
    if (!enabled) return fail("missing field `enabled`");
  } else {
    return fail("invalid type: " + host::describe_json_type(value) + ", expected struct TrayNode");
  }
  TrayNode node;
  ASSIGN_OR_RETURN(node.id, convert<std::string>("id", *id));
  ASSIGN_OR_RETURN(node.name, convert<std::string>("name", *name));
  ASSIGN_OR_RETURN(node.enabled, convert<bool>("enabled", *enabled));
  return node;
}

TrayEntry item(std::string id, std::string text, bool enabled = true) {
  return TrayEntry{std::move(id), TrayEntryKind::kItem, std::move(text), enabled, false, {}};
}

TrayEntry check(std::string id, std::string text, bool checked) {
  return TrayEntry{std::move(id), TrayEntryKind::kCheck, std::move(text), true, checked, {}};
}

TrayEntry separator(int n) {
  return TrayEntry{"separator-" + std::to_string(n), TrayEntryKind::kSeparator, {}, true, false, {}};
}

}  // namespace

Result<TraySnapshot> parse_tray_snapshot(const Json& value) {
  std::array<const Json*, kFieldNames.size()> fields{};
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size() && i < value.size(); ++i) fields[i] = &value[i];
    // Only the trailing optional field may be left out of an array.
    if (value.size() < fields.size() - 1) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct TraySnapshot with 10 elements");
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(kFieldNames[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else {
    return fail("invalid type: " + host::describe_json_type(value) + ", expected struct TraySnapshot");
  }
  auto required = [&](Field f) -> Result<const Json*> {
    const Json* v = fields[static_cast<std::size_t>(f)];
    if (!v) return fail("missing field `" + std::string(kFieldNames[static_cast<std::size_t>(f)]) + "`");
    return v;
  };
  auto name = [](Field f) { return kFieldNames[static_cast<std::size_t>(f)]; };

  TraySnapshot s;
  if (const Json* show = fields[static_cast<std::size_t>(Field::kShowTraySpeed)]) {
    ASSIGN_OR_RETURN(s.show_tray_speed, convert<bool>(name(Field::kShowTraySpeed), *show));
  }
  ASSIGN_OR_RETURN(const Json* mode, required(Field::kMode));
  ASSIGN_OR_RETURN(s.mode, convert<std::string>(name(Field::kMode), *mode));
  ASSIGN_OR_RETURN(const Json* route, required(Field::kRoute));
  ASSIGN_OR_RETURN(s.route, convert<std::string>(name(Field::kRoute), *route));
  ASSIGN_OR_RETURN(const Json* node, required(Field::kNode));
  ASSIGN_OR_RETURN(s.node, convert<std::string>(name(Field::kNode), *node));
  ASSIGN_OR_RETURN(const Json* selected, required(Field::kSelected));
  ASSIGN_OR_RETURN(s.selected, convert<std::string>(name(Field::kSelected), *selected));
  ASSIGN_OR_RETURN(const Json* nodes, required(Field::kNodes));
  if (!nodes->is_array()) {
    return fail("invalid type: " + host::describe_json_type(*nodes) + ", expected a sequence for field `nodes`");
  }
  for (const Json& n : *nodes) {
    ASSIGN_OR_RETURN(TrayNode parsed, parse_node(n));
    s.nodes.push_back(std::move(parsed));
  }
  ASSIGN_OR_RETURN(const Json* profile, required(Field::kProfile));
  ASSIGN_OR_RETURN(s.profile, convert<std::string>(name(Field::kProfile), *profile));
  ASSIGN_OR_RETURN(const Json* ready, required(Field::kReady));
  ASSIGN_OR_RETURN(s.ready, convert<bool>(name(Field::kReady), *ready));
  ASSIGN_OR_RETURN(const Json* busy, required(Field::kBusy));
  ASSIGN_OR_RETURN(s.busy, convert<bool>(name(Field::kBusy), *busy));
  if (const Json* labels = fields[static_cast<std::size_t>(Field::kLabels)]) {
    using Labels = std::map<std::string, std::string>;
    ASSIGN_OR_RETURN(s.labels, convert<Labels>(name(Field::kLabels), *labels));
  }
  return s;
}

std::string tray_label(const std::map<std::string, std::string>& labels, std::string_view key) {
  if (auto it = labels.find(std::string(key)); it != labels.end() && !it->second.empty()) return it->second;
  for (const auto& [k, text] : kBuiltInLabels) {
    if (k == key) return std::string(text);
  }
  return {};
}

std::string_view tray_status_key(ConnectionState state) {
  switch (state) {
    case ConnectionState::kConnected: return "connected";
    case ConnectionState::kReconnecting: return "reconnecting";
    case ConnectionState::kFailed: return "failed";
    case ConnectionState::kIdle:
    case ConnectionState::kPreparing:
    case ConnectionState::kConnecting:
    case ConnectionState::kDisconnecting: return "idle";
  }
  return "idle";
}

std::string tray_status_text(const std::map<std::string, std::string>& labels, ConnectionState state) {
  return std::string(kStatusPrefix) + tray_label(labels, tray_status_key(state));
}

std::string escape_mnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < text.size(); ++count) {
    // A byte that does not decode counts as one character.
    std::optional<Utf8Char> c = decode_utf8(text.substr(end));
    end += c ? c->length : 1;
  }
  return std::string(text.substr(0, end));
}

std::string node_list_title(const TraySnapshot& snapshot) {
  return tray_label(snapshot.labels, "node-list") + " · " +
         escape_mnemonics(first_chars(snapshot.node, kNodeTitleChars));
}

std::string profile_line(const TraySnapshot& snapshot) {
  return tray_label(snapshot.labels, "profile") + " · " + escape_mnemonics(first_chars(snapshot.profile, kProfileChars));
}

TrayEnables tray_enables(ConnectionState state, bool ready, bool busy, bool has_nodes) {
  using S = ConnectionState;
  TrayEnables e;
  e.connect = ready && !busy && (state == S::kIdle || state == S::kFailed);
  // A connect under way can always be cancelled.
  e.disconnect = ((state == S::kConnected || state == S::kReconnecting) && !busy) || state == S::kPreparing ||
                 state == S::kConnecting;
  e.node_list = has_nodes && !busy;
  e.choices = !busy;
  return e;
}

std::vector<TrayEntry> initial_tray_menu() {
  std::map<std::string, std::string> none;
  auto label = [&](std::string_view key) { return tray_label(none, key); };
  TrayEntry more{kTrayMoreMenu, TrayEntryKind::kSubmenu, label("more"), true, false,
                 {item("sub", label("sub")), item("settings", label("settings")), item("help", label("help"))}};
  return {
      item("open", label("open")),
      separator(1),
      check("system", label("system"), true),
      check("tun", label("tun"), false),
      separator(2),
      item("route-title", label("route-title"), false),
      check("rule", label("rule"), true),
      check("global", label("global"), false),
      check("direct", label("direct"), false),
      separator(3),
      item("profile", label("profile"), false),
      TrayEntry{kTrayNodeList, TrayEntryKind::kSubmenu, label("node-list"), false, false, {}},
      separator(4),
      item(kTrayStatusItem, tray_status_text(none, ConnectionState::kIdle), false),
      item("connect", label("connect"), false),
      item("disconnect", label("disconnect"), false),
      separator(5),
      std::move(more),
      separator(6),
      item("quit", label("quit")),
  };
}

TrayEntry tray_speed_entry(std::string text) { return item(kTraySpeedItem, std::move(text), false); }

TrayEntry tray_node_entry(const TrayNode& node, const std::string& selected, bool busy) {
  TrayEntry e = check(kSelectNodePrefix + node.id, escape_mnemonics(node.name), node.id == selected);
  e.enabled = node.enabled && !busy;
  return e;
}

}  // namespace qm::desktop
