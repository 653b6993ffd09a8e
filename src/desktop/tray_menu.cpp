/*
 * Turns a front-end snapshot and a connection state into the tray's texts, enabled flags and menu
 * entries, and converts snapshots from and to JSON. Two functions build a whole menu, one from
 * built-in values and one from a snapshot, with the same ids in the same order, so later updates
 * can address items by id whichever menu was built. Texts come from tray_label(), which prefers
 * the page's wording and falls back to a built-in table. Nothing here changes shared state:
 * results depend on the arguments and on constant tables.
 */
#include "desktop/tray_menu.h"

#include <array>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "base/json_record.h"

namespace qm::desktop {

namespace {

using platform::TrayEntry;
using platform::TrayEntryKind;

// The size must follow the rows: one row too many does not compile, and one too few leaves an
// empty pair at the end. Many keys are also menu ids. {attempt} and {limit} are filled in by
// tray_status_text().
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kBuiltInLabels = {{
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
    {"reconnect-attempt", "Reconnecting, attempt {attempt} of {limit}"},
    {"core-failing", "Core keeps failing, restart {attempt} of {limit}"},
    {"node-silent", "Node not answering"},
    {"failed", "Connection failed"},
    {"idle", "Disconnected"},
    // The speed line's units, as the page's language writes them.
    {"speed-b", "B/s"},
    {"speed-kb", "KB/s"},
    {"speed-mb", "MB/s"},
    {"speed-gb", "GB/s"},
    {"speed-tb", "TB/s"},
    // and the mark between its whole and its tenth ("1,5" in Russian).
    {"speed-decimal", "."},
}};

constexpr std::string_view kStatusPrefix = "Quenmoor · ";
// This limit and the next count decoded characters, not bytes, and apply before underscores are
// doubled.
constexpr std::size_t kNodeTitleChars = 28;
constexpr std::size_t kProfileChars = 40;

// Both records come from our own page; members it adds are skipped. An
// array gives the fields by position.
const JsonRecord<TrayNode>& node_record() {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // thread-safe. In the array form the order of the fields is the format, so reordering these
  // calls would change what each position means.
  static const JsonRecord<TrayNode> record = JsonRecord<TrayNode>("TrayNode")
                                                 .field("id", &TrayNode::id)
                                                 .field("name", &TrayNode::name)
                                                 .field("enabled", &TrayNode::enabled)
                                                 .array_form()
                                                 .ignore_unknown();
  return record;
}

// Reading and writing share this one description, so names and order cannot drift apart between
// them. Only showTraySpeed and labels are marked optional. Elements of "nodes" go through
// node_record(), and as there, the field order matters for the array form.
const JsonRecord<TraySnapshot>& snapshot_record() {
  static const JsonRecord<TraySnapshot> record =
      JsonRecord<TraySnapshot>("TraySnapshot")
          .field("showTraySpeed", &TraySnapshot::show_tray_speed, JsonPresence::kOptional)
          .field("mode", &TraySnapshot::mode)
          .field("route", &TraySnapshot::route)
          .field("node", &TraySnapshot::node)
          .field("selected", &TraySnapshot::selected)
          .record_list("nodes", &TraySnapshot::nodes, node_record())
          .field("profile", &TraySnapshot::profile)
          .field("ready", &TraySnapshot::ready)
          .field("busy", &TraySnapshot::busy)
          .field("labels", &TraySnapshot::labels, JsonPresence::kOptional)
          .array_form()
          .ignore_unknown();
  return record;
}

// Entries made here are unchecked and have no children; the last three values are enabled, checked
// and children.
TrayEntry item(std::string id, std::string text, bool enabled = true) {
  return TrayEntry{std::move(id), TrayEntryKind::kItem, std::move(text), enabled, false, {}};
}

TrayEntry check(std::string id, std::string text, bool checked) {
  return TrayEntry{std::move(id), TrayEntryKind::kCheck, std::move(text), true, checked, {}};
}

// The number goes into the id, so callers pass a different one for each separator of a menu to
// keep the ids distinct.
TrayEntry separator(int n) {
  return TrayEntry{"separator-" + std::to_string(n), TrayEntryKind::kSeparator, {}, true, false, {}};
}

}  // namespace

// A snapshot that does not fit the record comes back as an error with the record's own text, not
// as a partly filled snapshot.
Result<TraySnapshot> parse_tray_snapshot(const Json& value) {
  std::expected<TraySnapshot, std::string> snapshot = snapshot_record().read(value);
  if (!snapshot) return fail(snapshot.error());
  return *snapshot;
}

OrderedJson tray_snapshot_json(const TraySnapshot& snapshot) { return snapshot_record().write(snapshot); }

std::string tray_label(const std::map<std::string, std::string>& labels, std::string_view key) {
  // An empty label counts as missing: {"quit": ""} still gives "Quit Quenmoor". A key known to
  // neither the page nor the table gives an empty string.
  if (auto it = labels.find(std::string(key)); it != labels.end() && !it->second.empty()) return it->second;
  for (const auto& [k, text] : kBuiltInLabels) {
    if (k == key) return std::string(text);
  }
  return {};
}

// Preparing, connecting and disconnecting have no text of their own and read as idle,
// "Disconnected" in the built-in labels. The return after the switch covers a value outside the
// enumerators.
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

std::string tray_status_text(const std::map<std::string, std::string>& labels, ConnectionState state,
                             const std::optional<RestartProgress>& restart,
                             const std::optional<RestartProgress>& failing, bool node_unanswered) {
  // A restart under way wins over the failing count when both are set. Without either, the text
  // depends on the state alone, apart from the unanswered node.
  const std::optional<RestartProgress>& counted = restart ? restart : failing;
  if (!counted) {
    // The core serves, but nothing came back through its node: no healthy
    // connection, as every page says too.
    bool silent = node_unanswered && state == ConnectionState::kConnected;
    return std::string(kStatusPrefix) + tray_label(labels, silent ? "node-silent" : tray_status_key(state));
  }
  // The page's text keeps its placeholders for the tray to fill: the attempt
  // moves without a page, which may not be there to send a snapshot.
  std::string text = tray_label(labels, restart ? "reconnect-attempt" : "core-failing");
  // With attempt 2 and limit 5 the built-in text becomes "Quenmoor · Reconnecting, attempt 2 of
  // 5". A page text without a placeholder stays as it is.
  for (auto [name, value] : {std::pair{std::string_view("{attempt}"), counted->attempt},
                             std::pair{std::string_view("{limit}"), counted->limit}}) {
    std::string number = std::to_string(value);
    // Replaces each occurrence and goes on searching behind the inserted digits, so text already
    // filled in is not scanned again.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + number.size())) {
      text.replace(at, name.size(), number);
    }
  }
  return std::string(kStatusPrefix) + text;
}

// Doubling keeps an underscore in a name from being read as a mnemonic mark: "my_node" becomes
// "my__node". Going byte by byte is enough, because no byte of a multi-byte UTF-8 character equals
// '_'.
std::string escape_mnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// Cuts between characters, never inside one: the first 2 of "é€x" are 2 + 3 = 5 bytes. Shorter
// text comes back whole, and nothing marks a cut. Combining marks count as characters of their
// own.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < text.size(); ++count) {
    // A byte that does not decode counts as one character.
    std::optional<Utf8Char> c = decode_utf8(text.substr(end));
    // Moves on by at least one byte when decoding fails, so broken text cannot stall the loop.
    end += c ? c->length : 1;
  }
  return std::string(text.substr(0, end));
}

std::string node_list_title(const TraySnapshot& snapshot) {
  // Shortened first and escaped second: the other order could cut a doubled underscore in half and
  // would count the added ones against the limit.
  return tray_label(snapshot.labels, "node-list") + " · " +
         escape_mnemonics(first_chars(snapshot.node, kNodeTitleChars));
}

std::string profile_line(const TraySnapshot& snapshot) {
  return tray_label(snapshot.labels, "profile") + " · " + escape_mnemonics(first_chars(snapshot.profile, kProfileChars));
}

TrayEnables tray_enables(ConnectionState state, bool ready, bool busy, bool has_nodes) {
  using S = ConnectionState;
  TrayEnables e;
  // Ready matters for connecting alone. While disconnecting, neither this nor disconnect is
  // enabled.
  e.connect = ready && !busy && (state == S::kIdle || state == S::kFailed);
  // A connect under way can always be cancelled.
  e.disconnect = ((state == S::kConnected || state == S::kReconnecting) && !busy) || state == S::kPreparing ||
                 state == S::kConnecting;
  e.node_list = has_nodes && !busy;
  e.choices = !busy;
  return e;
}

// The menu used when no earlier snapshot exists. System proxy and rule carry the marks, while
// connect and the empty node list stay disabled until a snapshot enables them.
std::vector<TrayEntry> initial_tray_menu() {
  std::map<std::string, std::string> none;
  // An empty map makes each lookup fall through to the built-in table.
  auto label = [&](std::string_view key) { return tray_label(none, key); };
  TrayEntry more{kTrayMoreMenu, TrayEntryKind::kSubmenu, label("more"), true, false,
                 {item("sub", label("sub")), item("settings", label("settings")), item("help", label("help"))}};
  // apply_speed() inserts the speed line at a numbered position among these entries, so adding or
  // removing one ahead of it moves where that line lands. The list in tray_menu_for() must change
  // along with this one.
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

// Gives at creation what update() would otherwise set item by item. The status line uses the state
// without restart counts, just as build() does for its stored text, so the two agree.
std::vector<TrayEntry> tray_menu_for(const TraySnapshot& snapshot, ConnectionState state) {
  auto label = [&](std::string_view key) { return tray_label(snapshot.labels, key); };
  TrayEnables enables = tray_enables(state, snapshot.ready, snapshot.busy, !snapshot.nodes.empty());
  auto choice = [&](std::string_view id, const std::string& chosen) {
    // The mark goes to the entry whose id equals the chosen value; a value that matches no id
    // leaves its whole group unmarked.
    TrayEntry e = check(std::string(id), label(id), id == chosen);
    e.enabled = enables.choices;
    return e;
  };
  std::vector<TrayEntry> nodes;
  // The real busy flag goes in here, because no later pass corrects the enabled flags of a newly
  // created menu.
  for (const TrayNode& node : snapshot.nodes) nodes.push_back(tray_node_entry(node, snapshot.selected, snapshot.busy));
  TrayEntry more{kTrayMoreMenu, TrayEntryKind::kSubmenu, label("more"), true, false,
                 {item("sub", label("sub")), item("settings", label("settings")), item("help", label("help"))}};
  return {
      item("open", label("open")),
      separator(1),
      choice("system", snapshot.mode),
      choice("tun", snapshot.mode),
      separator(2),
      item("route-title", label("route-title"), false),
      choice("rule", snapshot.route),
      choice("global", snapshot.route),
      choice("direct", snapshot.route),
      separator(3),
      item("profile", profile_line(snapshot), false),
      TrayEntry{kTrayNodeList, TrayEntryKind::kSubmenu, node_list_title(snapshot), enables.node_list, false,
                std::move(nodes)},
      separator(4),
      item(kTrayStatusItem, tray_status_text(snapshot.labels, state), false),
      item("connect", label("connect"), enables.connect),
      item("disconnect", label("disconnect"), enables.disconnect),
      separator(5),
      std::move(more),
      separator(6),
      item("quit", label("quit")),
  };
}

// Disabled, so the line shows the speed without acting as a command.
TrayEntry tray_speed_entry(std::string text) { return item(kTraySpeedItem, std::move(text), false); }

TrayEntry tray_node_entry(const TrayNode& node, const std::string& selected, bool busy) {
  // The prefixed id is what a click reports and what update() uses to reach the item again, so
  // both must build it the same way. The name is escaped but, unlike in the submenu's title, not
  // shortened.
  TrayEntry e = check(kSelectNodePrefix + node.id, escape_mnemonics(node.name), node.id == selected);
  e.enabled = node.enabled && !busy;
  return e;
}

}  // namespace qm::desktop
