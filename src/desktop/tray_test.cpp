// The tray menu against a recording tray: the snapshot reader, labels,
// name escaping and cuts, the enable matrix, node item replacement, clicks
// and the speed line.

#include "desktop/tray.h"

#include <gtest/gtest.h>

#include "desktop/tray_menu.h"
#include "desktop/tray_menu_store.h"
#include "desktop/tray_speed.h"
#include "testing/tray_fake.h"
#include "testing/connection_fixture.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

using platform::FakeTray;
using platform::TrayEntry;
using S = ConnectionState;

// The base record the reader tests damage one field at a time. It has no "labels" member, so it
// also shows that the reader takes a missing label table as an empty one. Node "b" is disabled,
// which gives the menu tests an item that must stay unusable even while choices are allowed.
Json snapshot_json() {
  return Json{{"showTraySpeed", false}, {"mode", "system"}, {"route", "rule"},   {"node", "Tokyo 01"},
              {"selected", "a"},        {"nodes", Json::array({{{"id", "a"}, {"name", "Tokyo 01"}, {"enabled", true}},
                                                               {{"id", "b"}, {"name", "Osaka"}, {"enabled", false}}})},
              {"profile", "Work"},      {"ready", true},     {"busy", false}};
}

// Dereferences the result without a check, so the JSON above has to stay a record the reader
// accepts.
TraySnapshot snapshot() { return *parse_tray_snapshot(snapshot_json()); }

// A TrayControls on a recording backend, with hooks that count or collect what they are told. The
// hooks capture `this`, so a harness must stay where it was made. The member initialisers run
// before the constructor's body, so `speed_window` already exists when build() reports the window
// setting of a restored snapshot.
struct TrayHarness {
  // With `restored`, built from that kept snapshot in `state`.
  explicit TrayHarness(const std::optional<TraySnapshot>& restored = std::nullopt, S state = S::kIdle) {
    auto backend = std::make_unique<FakeTray>();
    // Taken before the move below gives the backend to the TrayControls; the pointer is good for
    // as long as `tray` keeps that backend.
    fake = backend.get();
    TrayHooks hooks;
    hooks.speed_window = [this](bool visible) { speed_window.push_back(visible); };
    hooks.show_main_window = [this] { ++shown; };
    hooks.quit = [this] { ++quits; };
    hooks.emit_action = [this](const std::string& id) { actions.push_back(id); };
    tray = std::make_shared<TrayControls>(std::move(backend), std::move(hooks));
    EXPECT_TRUE(tray->build(restored, state));
  }
  // The lock is a temporary that ends with this statement. The tray does not look at the record
  // itself: update() gets the state through `connection`, the published side of it.
  void set_state(S state) { record->lock()->state = state; }
  // Answers true only when the snapshot was applied; an error also fails the test here, with its
  // description. Tests that expect an error, or a false answer from another connection, call
  // tray->update() themselves.
  bool update(const TraySnapshot& s) {
    Result<bool> r = tray->update(*connection, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return r && *r;
  }

  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> connection = test::published_of(*record);
  FakeTray* fake = nullptr;
  std::shared_ptr<TrayControls> tray;
  std::vector<bool> speed_window;
  int shown = 0;
  int quits = 0;
  std::vector<std::string> actions;
};

TEST(TraySnapshotTest, ReadsObjectsAndArraysAndRefusesBadFields) {
  TraySnapshot s = snapshot();
  EXPECT_EQ(s.mode, "system");
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[1], (TrayNode{"b", "Osaka", false}));
  EXPECT_TRUE(s.labels.empty());

  // The values stand in the order of TraySnapshot's fields: speed window on, mode, route, node,
  // selected id, nodes, profile, then `ready` false and `busy` true, and the labels last. The node
  // is an array too, read as id, name, enabled, so ["x","X",true] becomes the node with id "x".
  Json array = Json::array({true, "tun", "global", "n", "x", Json::array({Json::array({"x", "X", true})}), "p", false,
                            true, Json{{"quit", "Beenden"}}});
  Result<TraySnapshot> from_array = parse_tray_snapshot(array);
  ASSERT_TRUE(from_array) << from_array.error().key;
  EXPECT_TRUE(from_array->show_tray_speed);
  EXPECT_EQ(from_array->labels.at("quit"), "Beenden");
  EXPECT_EQ(from_array->nodes[0].id, "x");

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"missing mode", [](Json& j) { j.erase("mode"); }, "missing field `mode`"},
      {"busy as text", [](Json& j) { j["busy"] = "no"; }, "for field `busy`"},
      {"node without enabled", [](Json& j) { j["nodes"][0].erase("enabled"); }, "missing field `enabled`"},
      {"nodes as object", [](Json& j) { j["nodes"] = Json::object(); }, "expected a sequence"},
      {"label as number", [](Json& j) { j["labels"] = Json{{"quit", 3}}; }, "for field `labels`"},
  };
  // Every case damages a fresh copy, so one missing or mistyped field cannot hide the next. The
  // reader's message is carried in the error's `key`, and a fragment of it is enough to show which
  // field was refused.
  for (const Case& c : cases) {
    Json j = snapshot_json();
    c.change(j);
    Result<TraySnapshot> parsed = parse_tray_snapshot(j);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().key.find(c.error), std::string::npos) << c.name << ": " << parsed.error().key;
  }
  Json extra = snapshot_json();
  extra["unknown"] = 1;
  EXPECT_TRUE(parse_tray_snapshot(extra)) << "other fields are ignored";
}

TEST(TrayMenuTest, LabelsFallBackAndNamesAreEscapedAndCut) {
  EXPECT_EQ(tray_label({{"quit", ""}}, "quit"), "Quit Quenmoor");
  EXPECT_EQ(tray_label({{"quit", "Beenden"}}, "quit"), "Beenden");
  EXPECT_EQ(tray_label({}, "sub"), "Subscriptions…");
  // The snapshot's labels are looked at before the built-in table, so a key the table does not
  // know still gives the text that was sent for it.
  EXPECT_EQ(tray_label({{"nope", "x"}}, "nope"), "x");
  EXPECT_EQ(tray_label({}, "nope"), "");

  TraySnapshot s = snapshot();
  // Two more characters than the title shows. The limit of 28 counts the node's name alone, not
  // the "Select node · " before it; the profile line below cuts its name at 40 in the same way.
  s.node = std::string(30, 'n');
  EXPECT_EQ(node_list_title(s), "Select node · " + std::string(28, 'n'));
  s.node = "";
  EXPECT_EQ(node_list_title(s), "Select node · ");
  s.node = "a_b";
  EXPECT_EQ(node_list_title(s), "Select node · a__b") << "the menu's mnemonic marker is doubled";
  s.profile = std::string(50, 'p');
  EXPECT_EQ(profile_line(s), "Proxy group · " + std::string(40, 'p'));
  // Characters, not bytes: 30 four-byte characters keep 28 of them.
  std::string emoji;
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x98\x80";
  // The text is 120 bytes long and 28 characters take 112 of them. Counting bytes instead would
  // leave 7 characters, and a limit that is no multiple of four would cut through one.
  EXPECT_EQ(first_chars(emoji, 28).size(), 28u * 4);
  // Only the underscore is doubled; the ampersand passes unchanged.
  EXPECT_EQ(tray_node_entry({"n", "R&D_1", true}, "n", false).text, "R&D__1");
}

TEST(TrayMenuTest, EnableMatrix) {
  struct Case {
    S state;
    bool ready, busy, nodes;
    bool connect, disconnect, node_list, choices;
  };
  const Case cases[] = {
      {S::kIdle, true, false, true, true, false, true, true},
      {S::kIdle, false, false, true, false, false, true, true},
      {S::kFailed, true, false, false, true, false, false, true},
      {S::kPreparing, true, true, true, false, true, false, false},
      {S::kConnecting, true, false, true, false, true, true, true},
      {S::kConnected, true, false, true, false, true, true, true},
      {S::kConnected, true, true, true, false, false, false, false},
      {S::kReconnecting, false, false, true, false, true, true, true},
      {S::kDisconnecting, true, false, true, false, false, true, true},
  };
  // The rows fix these rules: connect needs an idle or failed state, `ready` and no operation
  // under way; the node list needs nodes and the same freedom as the other choices; a busy tray
  // blocks the choices. Disconnect does not depend on `ready`, as the reconnecting row shows, and
  // stays usable in a busy kPreparing but not in a busy kConnected.
  for (const Case& c : cases) {
    TrayEnables e = tray_enables(c.state, c.ready, c.busy, c.nodes);
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(e.connect, c.connect);
    EXPECT_EQ(e.disconnect, c.disconnect);
    EXPECT_EQ(e.node_list, c.node_list);
    EXPECT_EQ(e.choices, c.choices);
  }
  // A first connect has no status key of its own and reads as "idle" until it is up.
  EXPECT_EQ(tray_status_key(S::kConnecting), "idle");
  EXPECT_EQ(tray_status_key(S::kReconnecting), "reconnecting");
}

TEST(TrayTest, BuildsTheTwentyEntries) {
  TrayHarness h;
  const std::vector<TrayEntry>& menu = h.fake->menu();
  // Asserted, not expected: the fixed indexes below, up to 19, would run past the end of a shorter
  // menu.
  ASSERT_EQ(menu.size(), 20u);
  std::vector<std::string> ids;
  for (const TrayEntry& e : menu) ids.push_back(e.id);
  EXPECT_EQ(ids[0], "open");
  EXPECT_EQ(ids[13], "status");
  EXPECT_EQ(ids[19], "quit");
  EXPECT_EQ(h.fake->entry("status")->text, "Quenmoor · Disconnected");
  // The built-in menu offers no connect. It takes a snapshot with `ready` true and `busy` false to
  // enable the item in the idle state.
  EXPECT_FALSE(h.fake->entry("connect")->enabled);
  EXPECT_TRUE(h.fake->entry("system")->checked);
  EXPECT_TRUE(h.fake->entry("rule")->checked);
  // The twenty entries are the top level alone; these three are children of "more" and are not
  // part of that count.
  EXPECT_EQ(h.fake->entry("more")->children.size(), 3u);
  EXPECT_EQ(h.fake->entry(kTraySpeedItem), nullptr) << "made with the menu, not placed";
  EXPECT_EQ(h.fake->icon_id(), "velmora");
  EXPECT_EQ(h.fake->tooltip(), "Quenmoor · Disconnected");
}

TEST(TrayTest, AppliesASnapshot) {
  TrayHarness h;
  h.set_state(S::kConnected);
  TraySnapshot s = snapshot();
  // Neither "system" nor "tun", so both mode items must end up unchecked, including "system",
  // which the built-in menu starts with checked.
  s.mode = "manual";
  s.route = "direct";
  // One label is present but empty and falls back to the built-in text, the other replaces it.
  s.labels = {{"quit", ""}, {"connected", "Verbunden"}};
  ASSERT_TRUE(h.update(s));
  EXPECT_EQ(h.fake->image(), platform::TrayImage::kConnected);
  EXPECT_EQ(h.fake->entry("status")->text, "Quenmoor · Verbunden");
  EXPECT_EQ(h.tray->status_text(), "Quenmoor · Verbunden");
  EXPECT_EQ(h.fake->entry("quit")->text, "Quit Quenmoor");
  EXPECT_FALSE(h.fake->entry("system")->checked);
  EXPECT_FALSE(h.fake->entry("tun")->checked) << "manual checks no mode item";
  EXPECT_TRUE(h.fake->entry("direct")->checked);
  EXPECT_FALSE(h.fake->entry("rule")->checked);
  EXPECT_FALSE(h.fake->entry("connect")->enabled);
  EXPECT_TRUE(h.fake->entry("disconnect")->enabled);
  const TrayEntry* list = h.fake->entry("node-list");
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_TRUE(list->enabled);
  EXPECT_EQ(list->children[0].id, "select-node:a");
  EXPECT_TRUE(list->children[0].checked);
  EXPECT_FALSE(list->children[1].enabled);
  // The first snapshot reports the speed window's setting even when it is off, so the hook has run
  // once with false.
  EXPECT_EQ(h.speed_window, std::vector<bool>{false});

  // The same tray now sees a connect under way. Had the state stayed kConnected, the busy flag
  // alone would have disabled disconnect as well; kPreparing is what keeps it usable as the way to
  // cancel.
  h.set_state(S::kPreparing);
  s.busy = true;
  ASSERT_TRUE(h.update(s));
  EXPECT_EQ(h.fake->image(), platform::TrayImage::kDefault);
  EXPECT_TRUE(h.fake->entry("disconnect")->enabled) << "a connect under way can be cancelled";
  EXPECT_FALSE(h.fake->entry("connect")->enabled);
  EXPECT_FALSE(h.fake->entry("system")->enabled);
  EXPECT_FALSE(h.fake->entry("global")->enabled);
  EXPECT_FALSE(h.fake->entry("select-node:a")->enabled);
  EXPECT_FALSE(h.fake->entry("node-list")->enabled);
}

// While the core is restarted the status line and the tooltip name the
// attempt as the pages do, in the page's language; the speed display
// follows the connection's own view, so they move on without a page.
TEST(TrayTest, ARestartNamesItsAttemptAsThePagesDoAlsoWithoutAPage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    const char* second;  // the status while the second restart is due
    const char* third;
    const char* failing;  // the third restart's core serves, but it keeps failing
    const char* connected;
    const char* silent;  // connected, but nothing comes back through the node
  };
  const Case cases[] = {
      {"the page's German",
       {{"connected", "Verbunden"}, {"reconnecting", "Verbindet neu"}, {"node-silent", "Knoten antwortet nicht"},
        {"reconnect-attempt", "Verbindet neu, Versuch {attempt} von {limit}"},
        {"core-failing", "Der Kern fällt immer wieder aus, Neustart {attempt} von {limit}"}},
       "Quenmoor · Verbindet neu, Versuch 2 von 5", "Quenmoor · Verbindet neu, Versuch 3 von 5",
       "Quenmoor · Der Kern fällt immer wieder aus, Neustart 3 von 5", "Quenmoor · Verbunden",
       "Quenmoor · Knoten antwortet nicht"},
      {"no page's labels yet", {},
       "Quenmoor · Reconnecting, attempt 2 of 5", "Quenmoor · Reconnecting, attempt 3 of 5",
       "Quenmoor · Core keeps failing, restart 3 of 5", "Quenmoor · Connected", "Quenmoor · Node not answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayHarness h;
    // State and attempt count change under one lock, so no view can pair the new state with the
    // old count and show a text that belongs to neither step.
    auto restarting = [&](S state, std::uint8_t attempts) {
      LockedConnectionRecord locked = h.record->lock();
      locked->state = state;
      locked->restart.attempts = attempts;
    };
    TraySnapshot s = snapshot();
    s.labels = c.labels;
    restarting(S::kReconnecting, 2);
    ASSERT_TRUE(h.update(s));
    EXPECT_EQ(h.fake->entry("status")->text, c.second);
    // The tooltip is looked at after apply_speed(), which writes it from the status text. With the
    // speed line hidden and a sample of zeros the tooltip is the status alone, with no second
    // line.
    ASSERT_TRUE(h.tray->apply_speed(false, Speed{}));
    EXPECT_EQ(h.fake->tooltip(), c.second);
    // The restart's connect is the same attempt, not a tray that says
    // "disconnected".
    restarting(S::kConnecting, 2);
    ASSERT_TRUE(h.update(s));
    EXPECT_EQ(h.fake->entry("status")->text, c.second);

    // From here no page sends a snapshot.
    TraySpeedTask task(h.tray, h.connection, std::make_shared<FollowOnlyTrafficFeed>(),
                       [](std::function<bool()> apply) -> boost::asio::awaitable<bool> { co_return apply(); });
    // The task is never started, so its loop runner goes unused and each pass runs here, on the
    // test's thread, without timers. pass() reads the view and answers the update, and running
    // that update reads the view again. An empty function, which a poisoned view gives, counts as
    // not applied.
    auto pass = [&] {
      std::function<bool()> apply = task.pass();
      return apply && apply();
    };
    restarting(S::kReconnecting, 3);
    ASSERT_TRUE(pass());
    EXPECT_EQ(h.fake->entry("status")->text, c.third);
    EXPECT_EQ(h.fake->tooltip(), c.third);
    EXPECT_EQ(h.fake->image(), platform::TrayImage::kDefault);
    // Between restarts the core serves, but it is no steady connection.
    restarting(S::kConnected, 3);
    // Connected with a count of 3 is not shown as plain "connected": the count still standing
    // selects the "core-failing" label, filled in as restart 3 of 5. Only a count of 0, set next,
    // brings the plain label back.
    ASSERT_TRUE(pass());
    EXPECT_EQ(h.fake->entry("status")->text, c.failing);
    EXPECT_EQ(h.fake->tooltip(), c.failing);
    // A run that lasted renewed the budget.
    restarting(S::kConnected, 0);
    ASSERT_TRUE(pass());
    EXPECT_EQ(h.fake->entry("status")->text, c.connected);
    EXPECT_EQ(h.fake->tooltip(), c.connected);
    EXPECT_EQ(h.fake->image(), platform::TrayImage::kConnected);
    // Drops what the earlier passes recorded, so that anything left after the next one was done by
    // that pass alone.
    h.fake->clear_operations();
    ASSERT_TRUE(pass());
    EXPECT_TRUE(h.fake->operations().empty()) << "an unchanged connection touches nothing";
    // The exit check found nothing comes back through the node, and later
    // that it answers again.
    auto answering = [&](bool answers) {
      LockedConnectionRecord locked = h.record->lock();
      // Only this flag changes; the state stays kConnected and the count 0. The "node-silent" text
      // therefore comes from the flag, and clearing it must bring the "connected" label back
      // without a new connect.
      locked->node_unanswered = !answers;
    };
    answering(false);
    ASSERT_TRUE(pass());
    EXPECT_EQ(h.fake->entry("status")->text, c.silent);
    EXPECT_EQ(h.fake->tooltip(), c.silent);
    answering(true);
    ASSERT_TRUE(pass());
    EXPECT_EQ(h.fake->entry("status")->text, c.connected);
  }
}

TEST(TrayTest, NodeItemsAreReplacedOnlyWhenTheListChanges) {
  TrayHarness h;
  TraySnapshot s = snapshot();
  ASSERT_TRUE(h.update(s));
  h.fake->clear_operations();
  // Another selection over the same nodes is a matter of check marks, so the items are changed in
  // place and none is inserted or removed.
  s.selected = "b";
  ASSERT_TRUE(h.update(s));
  for (const std::string& op : h.fake->operations()) {
    EXPECT_FALSE(op.starts_with("insert") || op.starts_with("remove")) << op;
  }
  EXPECT_TRUE(h.fake->entry("select-node:b")->checked);
  EXPECT_FALSE(h.fake->entry("select-node:a")->checked);

  // The same two nodes in another order. The items are compared as a sequence, so this counts as a
  // new list, and both are inserted again rather than moved.
  std::swap(s.nodes[0], s.nodes[1]);
  h.fake->clear_operations();
  ASSERT_TRUE(h.update(s));
  int inserts = 0;
  for (const std::string& op : h.fake->operations()) inserts += op.starts_with("insert") ? 1 : 0;
  EXPECT_EQ(inserts, 2) << "another order rebuilds every item";
  EXPECT_EQ(h.fake->entry("node-list")->children[0].id, "select-node:b");

  s.nodes.clear();
  // An empty list takes the old items out and disables the submenu, even though the other choices
  // stay usable.
  ASSERT_TRUE(h.update(s));
  EXPECT_TRUE(h.fake->entry("node-list")->children.empty());
  EXPECT_FALSE(h.fake->entry("node-list")->enabled);
}

TEST(TrayTest, AFailureHalfWayLeavesWhatWasAppendedAndTheNextSnapshotRebuilds) {
  TrayHarness h;
  TraySnapshot s = snapshot();
  // set_image, status text, title, node-list enabled, profile, first insert,
  // then the second insert fails.
  h.fake->fail_after(6);
  Result<bool> failed = h.tray->update(*h.connection, s);
  ASSERT_FALSE(failed);
  // Nothing is rolled back: the item inserted before the failure stays in the menu until the next
  // update.
  EXPECT_EQ(h.fake->entry("node-list")->children.size(), 1u);
  // The very same snapshot goes in again. If the failed update had recorded its node list as
  // shown, the list would now look unchanged and the second item would stay missing. Ending with
  // two items, not three, also shows that the leftover is removed before the rebuild.
  ASSERT_TRUE(h.update(s));
  EXPECT_EQ(h.fake->entry("node-list")->children.size(), 2u);
}

TEST(TrayTest, AHeldRecordDoesNotHoldTheTrayBack) {
  TrayHarness h;
  // Set before the lock below is taken, because set_state() needs that same lock.
  h.set_state(S::kConnected);
  test::HeldLock held(*h.record);
  ASSERT_TRUE(h.update(snapshot())) << "the published view is read, not the record";
  EXPECT_EQ(h.fake->image(), platform::TrayImage::kConnected);
}

TEST(TrayTest, APoisonedRecordAnswersFalseAndOnlyTheSpeedWindowFollows) {
  TrayHarness h;
  TraySnapshot s = snapshot();
  s.show_tray_speed = true;
  h.fake->clear_operations();
  ConnectionView poisoned;
  poisoned.poisoned = true;
  // A poisoned view is not an error: the result is a success that holds false. The tray gets no
  // operation, so it keeps the menu it had, but the snapshot's window setting is still remembered
  // and passed to the hook, as neither depends on the connection.
  Result<bool> r = h.tray->update(*test::board_showing(poisoned), s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(h.fake->operations().empty());
  EXPECT_TRUE(h.tray->show_tray_speed());
  EXPECT_EQ(h.speed_window, std::vector<bool>{true});
}

TEST(TrayTest, ClicksActOrReachTheFrontEnd) {
  TrayHarness h;
  h.fake->click("open");
  EXPECT_EQ(h.shown, 1);
  // Opening the window is handled here and sends no action; "help" below does both.
  EXPECT_TRUE(h.actions.empty());
  h.fake->click("help");
  EXPECT_EQ(h.shown, 2);
  h.fake->click("select-node:a");
  h.fake->click("connect");
  EXPECT_EQ(h.actions, (std::vector<std::string>{"help", "select-node:a", "connect"}));
  h.fake->click("quit");
  EXPECT_EQ(h.quits, 1);
  // Still three: quitting runs its own hook and is not passed on as an action.
  EXPECT_EQ(h.actions.size(), 3u);
  h.fake->activate();
  // The count moves from 2 to 3 only with this activation of the icon, so the node, connect and
  // quit clicks before it opened no window.
  EXPECT_EQ(h.shown, 3);
}

// The speed line writes its units as the page's language does: a Russian
// page's labels give "КБ/с", and a page that sends none keeps English.
TEST(TrayTest, TheSpeedLineTakesItsUnitsFromThePageLabels) {
  TrayHarness h;
  TraySnapshot s = snapshot();
  s.labels = {{"idle", "Отключено"}, {"speed-b", "Б/с"},  {"speed-kb", "КБ/с"},
              {"speed-mb", "МБ/с"},  {"speed-gb", "ГБ/с"}, {"speed-tb", "ТБ/с"}};
  ASSERT_TRUE(h.update(s));
  // Units step by 1024: 2048 bytes are 2.0 of the KB unit, and 3 shifted left by 30 bits is 3.0 of
  // the GB unit. Up comes first in both the pair and the text. Values below 1024, like the 5 and 0
  // further down, are written without a decimal.
  ASSERT_TRUE(h.tray->apply_speed(true, Speed{2048, 3ull << 30}));
  EXPECT_EQ(h.fake->entry(kTraySpeedItem)->text, "↑ 2.0 КБ/с  ↓ 3.0 ГБ/с");
  EXPECT_EQ(h.fake->tooltip(), "Quenmoor · Отключено\n↑ 2.0 КБ/с  ↓ 3.0 ГБ/с");
  ASSERT_TRUE(h.tray->apply_speed(true, Speed{5, 0}));
  EXPECT_EQ(h.fake->entry(kTraySpeedItem)->text, "↑ 5 Б/с  ↓ 0 Б/с");

  // This table replaces the Russian one as a whole; nothing is merged. 1,572,864 bytes are 1.5
  // times 1024 squared, so the down speed needs the MB unit, which is no longer among the labels
  // and comes from the built-in table.
  s.labels = {{"speed-b", "字节/秒"}};
  ASSERT_TRUE(h.update(s));
  ASSERT_TRUE(h.tray->apply_speed(true, Speed{5, 1'572'864}));
  EXPECT_EQ(h.fake->entry(kTraySpeedItem)->text, "↑ 5 字节/秒  ↓ 1.5 MB/s") << "a unit the page left out is the built-in one";
}

TEST(TrayTest, TheSpeedLineGoesInOnceAndOutOnce) {
  TrayHarness h;
  ASSERT_TRUE(h.tray->apply_speed(false, Speed{}));
  EXPECT_EQ(h.fake->tooltip(), "Quenmoor · Disconnected");
  EXPECT_EQ(h.fake->entry(kTraySpeedItem), nullptr);

  ASSERT_TRUE(h.tray->apply_speed(true, Speed{2048, 1'572'864}));
  ASSERT_NE(h.fake->entry(kTraySpeedItem), nullptr);
  // The line takes index 13, where the status line stood, and pushes the status line to 14. The
  // menu grows from 20 to 21 entries.
  EXPECT_EQ(h.fake->menu()[kTraySpeedPosition].id, kTraySpeedItem) << "just above the status line";
  EXPECT_EQ(h.fake->menu()[kTraySpeedPosition + 1].id, "status");
  EXPECT_EQ(h.fake->entry(kTraySpeedItem)->text, "↑ 2.0 KB/s  ↓ 1.5 MB/s");
  EXPECT_EQ(h.fake->tooltip(), "Quenmoor · Disconnected\n↑ 2.0 KB/s  ↓ 1.5 MB/s");

  h.fake->clear_operations();
  ASSERT_TRUE(h.tray->apply_speed(true, Speed{2048, 1'572'864}));
  EXPECT_TRUE(h.fake->operations().empty()) << "an unchanged display touches nothing";
  // No sample is not the same as zero speed: the line stays in its place and shows dashes for both
  // directions.
  ASSERT_TRUE(h.tray->apply_speed(true, std::nullopt));
  EXPECT_EQ(h.fake->entry(kTraySpeedItem)->text, "↑ —  ↓ —");
  EXPECT_EQ(h.fake->menu().size(), 21u) << "inserted once";

  ASSERT_TRUE(h.tray->apply_speed(false, std::nullopt));
  EXPECT_EQ(h.fake->entry(kTraySpeedItem), nullptr);
  EXPECT_EQ(h.fake->menu().size(), 20u);

  // A failed tooltip records nothing, so the next call tries again.
  h.fake->fail_after(0);
  // With no operation allowed to succeed, the very first one fails and the call answers false. The
  // call after it gets the same arguments, so it inserts the line only because the failed one was
  // not remembered as done.
  EXPECT_FALSE(h.tray->apply_speed(true, Speed{}));
  ASSERT_TRUE(h.tray->apply_speed(true, Speed{}));
  EXPECT_NE(h.fake->entry(kTraySpeedItem), nullptr);
}

TEST(TrayTest, WithoutATrayOnlyTheStateIsKept) {
  std::vector<bool> speed_window;
  TrayHooks hooks;
  hooks.speed_window = [&](bool v) { speed_window.push_back(v); };
  // Without a backend, building, updating and setting the speed all answer success and draw
  // nothing. The window hook still runs, since the speed window does not need a tray.
  TrayControls tray(nullptr, std::move(hooks));
  ASSERT_TRUE(tray.build());
  PublishedConnection connection;
  TraySnapshot s = snapshot();
  s.show_tray_speed = true;
  Result<bool> r = tray.update(connection, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(tray.apply_speed(true, Speed{}));
  EXPECT_EQ(speed_window, std::vector<bool>{true});
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

// One line per entry, children indented: a difference shows as a line.
void describe(const std::vector<TrayEntry>& menu, std::string& out, int depth = 0) {
  // Walks depth first, each entry before its children, with two spaces for each level.
  for (const TrayEntry& e : menu) {
    out += std::string(2 * depth, ' ') + e.id + " [" + e.text + "]" + (e.enabled ? " enabled" : " disabled") +
           (e.checked ? " checked" : "") + "\n";
    describe(e.children, out, depth + 1);
  }
}
// Covers ids, texts, enabled and checked marks at every depth. The tray's image and status text
// are not in it, so the restore test compares those separately.
std::string describe(const std::vector<TrayEntry>& menu) {
  std::string out;
  describe(menu, out);
  return out;
}

// A snapshot in another language, with choices other than the built-in
// checks, sent while an operation was under way.
TraySnapshot german_snapshot() {
  // `busy` is set on purpose, so that a store that kept it would be noticed. The labels leave out
  // "system", which makes the fallback to the English text visible in a restored menu.
  TraySnapshot s = snapshot();
  s.show_tray_speed = true;
  s.mode = "tun";
  s.route = "global";
  s.busy = true;
  s.labels = {{"open", "Fenster anzeigen"}, {"tun", "TUN-Modus"},     {"global", "Global (DE)"},
              {"connect", "Verbinden"},      {"idle", "Getrennt"},    {"connected", "Verbunden"},
              {"node-list", "Knoten"},       {"quit", "Quenmoor beenden"}, {"sub", "Abonnements…"}};
  return s;
}

TEST(TrayRestoreTest, AKeptSnapshotBuildsTheMenuThatApplyingItMakes) {
  test::TempDir dir;
  TrayMenuKeeper keeper(dir.path() / kTrayMenuFile);
  keeper.keep(german_snapshot());
  std::optional<TraySnapshot> kept = load_stored_tray_snapshot(dir.path() / kTrayMenuFile);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->busy) << "busy belongs to the run that sent it";

  // Two ways to the same menu: one tray is built from the kept snapshot and is given the state
  // directly, while the other is built with the defaults and then gets the state and the snapshot
  // as an update. `busy` is cleared in the live copy because the kept one has lost it, and the
  // enabled marks would differ otherwise.
  for (S state : {S::kIdle, S::kConnected, S::kFailed, S::kReconnecting}) {
    SCOPED_TRACE(std::string(tray_status_key(state)));
    TrayHarness restored(kept, state);
    TrayHarness applied;
    applied.set_state(state);
    TraySnapshot live = german_snapshot();
    live.busy = false;
    ASSERT_TRUE(applied.update(live));
    EXPECT_EQ(describe(restored.fake->menu()), describe(applied.fake->menu()));
    EXPECT_EQ(restored.fake->image(), applied.fake->image());
    EXPECT_EQ(restored.tray->status_text(), applied.tray->status_text());
    EXPECT_EQ(restored.fake->tooltip(), restored.tray->status_text());
    EXPECT_EQ(restored.speed_window, std::vector<bool>{true}) << "the speed window was on";
    EXPECT_TRUE(restored.tray->show_tray_speed());
  }

  TrayHarness h(kept, S::kIdle);
  EXPECT_EQ(h.fake->entry("open")->text, "Fenster anzeigen");
  EXPECT_EQ(h.fake->entry("more")->children[0].text, "Abonnements…");
  EXPECT_EQ(h.fake->entry("status")->text, "Quenmoor · Getrennt");
  EXPECT_EQ(h.fake->entry("system")->text, "System proxy") << "a missing label falls back";
  EXPECT_FALSE(h.fake->entry("system")->checked);
  EXPECT_TRUE(h.fake->entry("tun")->checked);
  EXPECT_TRUE(h.fake->entry("tun")->enabled);
  EXPECT_TRUE(h.fake->entry("global")->checked);
  EXPECT_FALSE(h.fake->entry("rule")->checked);
  EXPECT_TRUE(h.fake->entry("connect")->enabled) << "ready, idle and not busy";
  EXPECT_FALSE(h.fake->entry("disconnect")->enabled);
  const TrayEntry* list = h.fake->entry("node-list");
  EXPECT_EQ(list->text, "Knoten · Tokyo 01");
  EXPECT_TRUE(list->enabled);
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_TRUE(list->children[0].checked);
  EXPECT_TRUE(list->children[0].enabled);
  EXPECT_FALSE(list->children[1].enabled);

  // The first page's snapshot with the same nodes changes no node item.
  h.fake->clear_operations();
  // Here `busy` stays true, unlike in the loop above, so the update has enabled marks to change.
  // The nodes themselves are the ones the menu was built from, and that alone decides whether
  // items are replaced.
  TraySnapshot live = german_snapshot();
  live.show_tray_speed = false;
  ASSERT_TRUE(h.update(live));
  for (const std::string& op : h.fake->operations()) {
    EXPECT_FALSE(op.starts_with("insert") || op.starts_with("remove")) << op;
  }
  // True came from building with the kept snapshot, false from the live one.
  EXPECT_EQ(h.speed_window, (std::vector<bool>{true, false}));
}

TEST(TrayRestoreTest, AMissingOversizedOrBadFileGivesTheBuiltInMenu) {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / kTrayMenuFile;
  std::string good = stored_tray_snapshot_text(german_snapshot());
  // Proves the undamaged text readable first, so that the cases derived from it fail because of
  // their damage and nothing else.
  ASSERT_TRUE(parse_stored_tray_snapshot(good));
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  // The oversized text is padded with spaces before its closing brace, so it is still a valid
  // record and the size limit alone can refuse it. The last case nests 64 arrays where the reader
  // allows a depth of 8.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"too large", good.substr(0, good.size() - 1) + std::string(kMaxTrayMenuFileBytes, ' ') + "}"},
      {"not JSON", good.substr(0, good.size() / 2)},
      {"not a snapshot", R"({"mode":3})"},
      {"a node without an id", R"({"mode":"tun","route":"rule","node":"","selected":"","nodes":[{"name":"x"}],)"
                               R"("profile":"","ready":true,"busy":false})"},
      {"too deep", std::string(64, '[') + std::string(64, ']')},
  };
  // The unnamed harness lives until the end of this statement, long enough for its menu to be
  // written out as text.
  std::string built_in = describe(TrayHarness().fake->menu());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed every time, so no case reads the file of the one before it and the "missing" case
    // really finds none.
    std::filesystem::remove(file);
    if (c.text) test::write_file(file, *c.text);
    EXPECT_FALSE(load_stored_tray_snapshot(file));
    TrayHarness h(load_stored_tray_snapshot(file));
    EXPECT_EQ(describe(h.fake->menu()), built_in);
    // With no snapshot to restore, build() has no window setting to report and the hook stays
    // silent.
    EXPECT_TRUE(h.speed_window.empty());
  }
}

TEST(TrayRestoreTest, EverySnapshotAPageSendsReplacesTheKeptOne) {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / kTrayMenuFile;
  auto keeper = std::make_shared<TrayMenuKeeper>(file);
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> connection = test::published_of(*record);
  TrayHooks hooks;
  // The hook holds its own share of the keeper, which therefore lives as long as the tray that
  // calls it. The tray below has no backend, so keeping a snapshot does not depend on anything
  // being drawn.
  hooks.keep_snapshot = [keeper](const TraySnapshot& s) { keeper->keep(s); };
  TrayControls tray(nullptr, std::move(hooks));
  // An error and a false answer look alike here; the assertions need only know that the snapshot
  // was applied.
  auto update = [&](const TraySnapshot& s) { return tray.update(*connection, s).value_or(false); };
  TraySnapshot s = german_snapshot();
  ASSERT_TRUE(update(s));
  EXPECT_EQ(load_stored_tray_snapshot(file)->mode, "tun");
  s.mode = "system";
  s.labels["open"] = "Показать окно";
  ASSERT_TRUE(update(s));
  std::optional<TraySnapshot> kept = load_stored_tray_snapshot(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mode, "system");
  EXPECT_EQ(kept->labels["open"], "Показать окно");

  // One too large to keep leaves the last one kept.
  s.nodes.assign(kMaxTrayMenuFileBytes / 16, TrayNode{"n", "a node", true});
  // 256 * 1024 / 16 is 16,384 nodes, and one node takes well over 16 bytes of JSON, so the text
  // passes the limit. The update still answers true, because a snapshot that cannot be kept is
  // only logged, and the file goes on holding the two nodes written before.
  ASSERT_TRUE(update(s));
  EXPECT_EQ(load_stored_tray_snapshot(file)->nodes.size(), 2u);
}

}  // namespace
}  // namespace qm::desktop
