#pragma once

// The tray menu as data: the front end's snapshot, the label table, the
// twenty entries the menu starts with, and the rules that say what the
// menu shows for a snapshot and a connection state. Pure functions; the
// driver that applies them to the tray is tray.h.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_state.h"
#include "platform/tray.h"

namespace qm::desktop {

inline constexpr const char* kTrayIconId = "velmora";
inline constexpr const char* kTraySpeedItem = "traffic-speed";
inline constexpr const char* kTrayStatusItem = "status";
inline constexpr const char* kTrayNodeList = "node-list";
inline constexpr const char* kTrayMoreMenu = "more";
inline constexpr const char* kSelectNodePrefix = "select-node:";
// Where the speed line goes: just before the status line.
inline constexpr std::size_t kTraySpeedPosition = 13;

struct TrayNode {
  std::string id;
  std::string name;
  bool enabled = false;
  bool operator==(const TrayNode&) const = default;
};

struct TraySnapshot {
  bool show_tray_speed = false;
  std::string mode;
  std::string route;
  std::string node;
  std::string selected;
  std::vector<TrayNode> nodes;
  std::string profile;
  bool ready = false;
  bool busy = false;
  std::map<std::string, std::string> labels;
};

// Reads the command argument: an object with camelCase members, or an
// array with the values in field order. Errors: the reader's message
// ("missing field `mode`", "invalid type: ...").
Result<TraySnapshot> parse_tray_snapshot(const Json& value);
// The object form of a snapshot, which parse_tray_snapshot reads back.
OrderedJson tray_snapshot_json(const TraySnapshot& snapshot);

// The snapshot's label for `key` when present and not empty, else the
// built-in English one; "" for a key outside the table.
std::string tray_label(const std::map<std::string, std::string>& labels, std::string_view key);

// "connected", "reconnecting", "failed" or "idle".
std::string_view tray_status_key(ConnectionState state);
// "Quenmoor · " and the status label; while the core is restarted (a
// restart due or its connect running) the "reconnect-attempt" label with
// its {attempt} and {limit} filled in, as the pages say it; while a
// restarted core serves but keeps failing, the "core-failing" label so;
// while a connection's node does not answer, the "node-silent" label.
std::string tray_status_text(const std::map<std::string, std::string>& labels, ConnectionState state,
                             const std::optional<RestartProgress>& restart = std::nullopt,
                             const std::optional<RestartProgress>& failing = std::nullopt,
                             bool node_unanswered = false);

// Names from data are shown literally: the menu's mnemonic marker ("_" in
// D-Bus menus) is doubled.
std::string escape_mnemonics(std::string_view text);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// The node submenu's title and the profile line.
std::string node_list_title(const TraySnapshot& snapshot);
std::string profile_line(const TraySnapshot& snapshot);

// Which entries may be used.
struct TrayEnables {
  bool connect = false;
  bool disconnect = false;
  bool node_list = false;
  bool choices = false;  // mode, route and node items
};
TrayEnables tray_enables(ConnectionState state, bool ready, bool busy, bool has_nodes);

// The menu as it is built, from top to bottom, with the built-in labels,
// and the speed line that is made with it but not placed.
std::vector<platform::TrayEntry> initial_tray_menu();
platform::TrayEntry tray_speed_entry(std::string text);
// The menu that building and then applying `snapshot` in `state` leave,
// made in one go: a tray built from a kept snapshot before any page exists
// shows the user's labels, choices and nodes from its first frame.
std::vector<platform::TrayEntry> tray_menu_for(const TraySnapshot& snapshot, ConnectionState state);
// One node's check item.
platform::TrayEntry tray_node_entry(const TrayNode& node, const std::string& selected, bool busy);

// The ids of the items whose texts come from the label table, in the order
// the update sets them.
inline constexpr std::string_view kModeItems[] = {"system", "tun"};
inline constexpr std::string_view kRouteItems[] = {"rule", "global", "direct"};
inline constexpr std::string_view kLabelItems[] = {"open", "sub", "settings", "help", "quit"};

}  // namespace qm::desktop
