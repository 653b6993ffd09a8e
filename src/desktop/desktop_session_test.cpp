// The desktop facilities against real desktop services, on the X server
// and private session bus that the test command starts (xvfb-run and
// dbus-run-session): notifications reach a notification server or are
// refused, global keys fire for XTest presses and are reported taken when
// another X client holds them, and a client with the real window modules
// shows its tray to a StatusNotifierWatcher (started in the tray, without
// the web engine until its window is shown, with the menu and speed window
// the last page's snapshot left), whose menu clicks come back as
// "tray://action", and opens the speed window, whose moved position
// survives a restart.

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/desktop_commands.h"
#include "desktop/notifications.h"
#include "testing/session_bus_fakes.h"
#include "desktop/session_x11.h"
#include "desktop/shortcuts.h"
#include "desktop/speed_window.h"
#include "desktop/tray_menu_store.h"
#include "desktop/tray_speed.h"
#include "host/webkit_window.h"
#include "platform/global_shortcuts.h"
#include "platform/gpu.h"
#include "platform/notifications.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"
#include "testing/test_assets.h"
#include "testing/wait_until.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::FakeStatusNotifierWatcher;
using testing::MenuItem;
using testing::XClient;

// Runs the default main context (where the X key grabs deliver) until
// `done` or the deadline.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds deadline = 5s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SessionNotificationsTest, ShownRefusedOrNoService) {
  std::unique_ptr<platform::Notifier> notifier = platform::make_desktop_notifier("Quenmoor");
  Status none = notifier->notify("t", "b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no notification service on the session bus");
  {
    FakeNotificationServer server(false);
    ASSERT_TRUE(server.owned());
    ASSERT_TRUE(send_desktop_notification(*notifier, "Connected", "  Proxy is on"));
    EXPECT_EQ(server.shown(), (std::vector<std::pair<std::string, std::string>>{{"Connected", "  Proxy is on"}}));
  }
  FakeNotificationServer refusing(true);
  ASSERT_TRUE(refusing.owned());
  Status refused = notifier->notify("t", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "test server refuses");
}

TEST(SessionShortcutsTest, AGrabbedCombinationFiresForXTestPresses) {
  std::unique_ptr<platform::GlobalShortcuts> keys = platform::make_global_shortcuts();
  std::vector<platform::KeyState> seen;
  keys->on_key([&](const KeyCombination&, platform::KeyState state) { seen.push_back(state); });
  KeyCombination combination = *parse_accelerator("Ctrl+Shift+K");
  ASSERT_TRUE(keys->grab(combination));
  EXPECT_TRUE(keys->is_grabbed(combination));

  XClient x;
  ASSERT_TRUE(x.ok());
  x.tap({"Control_L", "Shift_L", "k"});
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0], platform::KeyState::kPressed);
  EXPECT_EQ(seen[1], platform::KeyState::kReleased);

  // With NumLock on the press still arrives (every lock variant is grabbed).
  x.tap({"Num_Lock"});
  x.tap({"Control_L", "Shift_L", "k"});
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 4; }));
  x.tap({"Num_Lock"});

  ASSERT_TRUE(keys->release(combination));
  EXPECT_FALSE(keys->is_grabbed(combination));
}

TEST(SessionShortcutsTest, ShortcutsActAndATakenCombinationIsReported) {
  test::TempDir dir;
  std::vector<std::string> emitted;
  ShortcutActions actions;
  actions.emit_action = [&](const std::string& id) { emitted.push_back(id); };
  std::shared_ptr<ShortcutControls> controls =
      load_shortcut_config(platform::make_global_shortcuts(), dir.path(), std::move(actions));
  ASSERT_TRUE(controls->register_shortcuts(ShortcutConfig{.enabled = true}, true));

  XClient x;
  ASSERT_TRUE(x.ok());
  x.tap({"Control_L", "Shift_L", "x"});
  ASSERT_TRUE(pump_until([&] { return !emitted.empty(); }));
  EXPECT_EQ(emitted, std::vector<std::string>{"toggle-connection"});

  // Another X client holds Ctrl+Alt+J.
  ASSERT_TRUE(x.grab_control_alt("j"));
  Result<ShortcutStatus> taken = controls->register_shortcuts({true, "Ctrl+Alt+J", "", ""}, true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), R"({"key":"native.shortcutUnavailable","values":{"shortcut":"control+alt+KeyJ"}})");
  // The earlier shortcuts still work.
  x.tap({"Control_L", "Shift_L", "m"});
  ASSERT_TRUE(pump_until([&] { return emitted.size() >= 2; }));
  EXPECT_EQ(emitted.back(), "toggle-route");
  x.ungrab_all();
}

// In a Wayland session X grabs would succeed on Xwayland and yet miss every
// press in a Wayland window: without the desktop portal the session offers
// no global shortcuts, and saving them says so instead of claiming them.
TEST(SessionShortcutsTest, AWaylandSessionWithoutThePortalOffersNone) {
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  test::TempDir dir;
  std::shared_ptr<ShortcutControls> controls = load_shortcut_config(platform::make_global_shortcuts(), dir.path(), {});
  Result<ShortcutStatus> saved = controls->register_shortcuts({true, "Ctrl+Alt+J", "", ""}, true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), R"({"key":"native.shortcutUnavailable","values":{"shortcut":"control+alt+KeyJ"}})");
  Result<ShortcutStatus> status = controls->status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->registered);
  EXPECT_EQ(shortcut_status_json(*status)["sessionOffers"], false);
}

TEST(SessionShortcutsTest, AWaylandSessionBindsThroughThePortalAndItsPressesAct) {
  testing::FakeGlobalShortcutsPortal portal;
  ASSERT_TRUE(portal.owned());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  test::TempDir dir;
  std::vector<std::string> emitted;
  ShortcutActions actions;
  actions.emit_action = [&](const std::string& id) { emitted.push_back(id); };
  std::shared_ptr<ShortcutControls> controls =
      load_shortcut_config(platform::make_global_shortcuts(), dir.path(), std::move(actions));
  Result<ShortcutStatus> saved = controls->register_shortcuts({true, "", "Ctrl+Shift+X", "Super+Alt+F5"}, true);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->registered);
  EXPECT_EQ(shortcut_status_json(*saved)["sessionOffers"], true);
  EXPECT_EQ(portal.bound(), (std::vector<std::string>{"CTRL+SHIFT+x", "ALT+LOGO+F5"}));

  // A press on the X display reaches nobody: nothing was grabbed there.
  XClient x;
  ASSERT_TRUE(x.ok());
  x.tap({"Control_L", "Shift_L", "x"});
  EXPECT_FALSE(pump_until([&] { return !emitted.empty(); }, 300ms));

  ASSERT_TRUE(portal.press("CTRL+SHIFT+x"));
  ASSERT_TRUE(portal.press("CTRL+SHIFT+x", false));
  ASSERT_TRUE(portal.press("ALT+LOGO+F5"));
  ASSERT_TRUE(pump_until([&] { return emitted.size() >= 2; }));
  EXPECT_EQ(emitted, (std::vector<std::string>{"toggle-connection", "toggle-route"}));

  // A binding the user declines leaves the earlier shortcuts bound.
  portal.refuse_next();
  Result<ShortcutStatus> declined = controls->register_shortcuts({true, "Ctrl+Alt+J", "Ctrl+Shift+X", ""}, true);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().text(), R"({"key":"native.shortcutUnavailable","values":{"shortcut":"control+alt+KeyJ"}})");
  EXPECT_EQ(portal.bound(), (std::vector<std::string>{"CTRL+SHIFT+x", "ALT+LOGO+F5"}));
  ASSERT_TRUE(portal.press("ALT+LOGO+F5"));
  ASSERT_TRUE(pump_until([&] { return emitted.size() >= 3; }));
  EXPECT_EQ(emitted.back(), "toggle-route");

  Result<ShortcutStatus> off = controls->register_shortcuts(ShortcutConfig{}, true);
  ASSERT_TRUE(off) << off.error().text();
}

// ---- A client with the real window module ----

constexpr host::PermissionEntry kGrants[] = {
    {"plugin:event|listen", host::kMainWindow | host::kSpeedWindow},
    {"plugin:window|show", host::kMainWindow},
    {"sync_tray", host::kMainWindow},
    {"page_loaded", host::kMainWindow},
    {"page_saw", host::kMainWindow},
};

struct Answer {
  bool ok = false;
  Json value;
};

// Runs an application with WebKitGTK windows on this (the main) thread
// while `steps` drive it from another; the application ends after them.
class WindowedRun {
 public:
  explicit WindowedRun(const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& files = host::testing::TestAssets::standard_files())
      : dir_(dir), assets_(files) {}

  // The main window as the run declares it, and commands the test adds.
  host::WindowConfig main_window{.label = "main", .url = "index.html", .title = "Main", .visible = false};
  std::function<void(host::CommandTable&)> extra_commands;

  void run(const std::function<void(WindowedRun&)>& steps) {
    auto context = std::make_shared<host::AppContext>();
    context->package.version = "1.0.0";
    context->assets = &assets_.table();
    context->permissions = std::make_shared<host::PermissionTable>(kGrants);
    context->policy = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
    context->windows = {main_window};
    auto commands = std::make_shared<host::CommandTable>();
    register_desktop_commands(*commands);
    if (extra_commands) extra_commands(*commands);

    host::AppBuilder builder;
    builder.manage(std::make_shared<PublishedConnection>());
    builder.invoke_handler([commands](host::Invoke& call) { return commands->dispatch(call, call.app->runtime()); },
                           [](std::string_view) { return true; });
    std::filesystem::path settings = dir_ / "settings";
    builder.setup([settings](host::App& app) { return build_tray_menu(app, settings); });
    host::HostOptions options;
    std::filesystem::path storage = dir_ / "webview";
    std::filesystem::path module_dir = std::filesystem::path(test::client_path()).parent_path();
    options.window_factory = [storage, module_dir](host::App& app) {
      return host::make_webkit_window_factory(app, storage, module_dir);
    };
    Result<std::unique_ptr<host::App>> built = builder.build(context, std::move(options));
    ASSERT_TRUE(built);
    app_ = std::move(*built);
    app_->events().observe([this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
    });
    std::promise<void> ready;
    std::thread driver([&] {
      if (ready.get_future().wait_for(30s) == std::future_status::ready) steps(*this);
      app_->exit(0);
    });
    int code = app_->run([&ready](host::App&, host::RunEvent event) {
      if (event == host::RunEvent::kReady) ready.set_value();
    });
    driver.join();
    EXPECT_EQ(code, 0);
    app_.reset();
  }

  // A command from the main window, answered within 10 s.
  Answer invoke(const std::string& cmd, const Json& args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> frame = answer->get_future();
    app_->handle_frame("main", host::kOnlyPage, dump_json(Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}),
                       [answer](std::string text) { answer->set_value(std::move(text)); });
    if (frame.wait_for(10s) != std::future_status::ready) return {};
    Json parsed = Json::parse(frame.get());
    return Answer{parsed.value("ok", false), parsed.contains("value") ? parsed["value"] : parsed["error"]};
  }

  host::App& app() { return *app_; }

  // Runs `fn` on the loop thread and waits for it (at most 10 s).
  void on_loop(std::function<void(host::App&)> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    app_->loop().post([this, fn = std::move(fn), done] {
      fn(*app_);
      done->set_value();
    });
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path dir_;
  host::testing::TestAssets assets_;
  std::unique_ptr<host::App> app_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  int id_ = 0;
};

Json snapshot(bool show_speed) {
  return Json{{"showTraySpeed", show_speed}, {"mode", "system"}, {"route", "rule"},     {"node", "Tokyo_01"},
              {"selected", "a"},            {"nodes", Json::array({{{"id", "a"}, {"name", "Tokyo_01"}, {"enabled", true}}})},
              {"profile", "Work"},          {"ready", true},     {"busy", false}};
}

// Whether a shared object whose file name starts with `name` is mapped into
// this process.
bool mapped(std::string_view name) {
  std::istringstream maps(test::read_file("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    std::size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
  }
  return false;
}

// What this process holds resident of the code of the files `name` starts
// the name of (their executable mappings), in KiB, from /proc/self/smaps.
long resident_code_kib(std::string_view name) {
  std::istringstream smaps(test::read_file("/proc/self/smaps"));
  long total = 0;
  bool counting = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("Rss:")) {
      if (counting) total += std::stol(line.substr(4));
      continue;
    }
    // A mapping's first line: "start-end perms offset dev inode path".
    if (std::size_t space = line.find(' '); line.find('-') < space) {
      std::size_t slash = line.rfind('/');
      counting = slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0 &&
                 line.compare(space + 3, 1, "x") == 0;
    }
  }
  return total;
}

// What a page of an earlier run, in German, left in the settings.
void keep_german_menu(const std::filesystem::path& dir, bool show_speed) {
  Json kept = snapshot(show_speed);
  kept["mode"] = "tun";
  kept["labels"] = {{"open", "Fenster anzeigen"}, {"tun", "TUN-Modus"}, {"idle", "Getrennt"}, {"quit", "Quenmoor beenden"}};
  std::filesystem::create_directories(dir / "settings");
  test::write_file(dir / "settings" / kTrayMenuFile, stored_tray_snapshot_text(*parse_tray_snapshot(kept)));
}

// Defined before the other window tests so that they run first in the
// process: nothing has loaded the window module yet.
TEST(SessionTrayStartTest, AStartInTheTrayShowsTheKeptMenuWithoutAPage) {
  if (mapped("libquenmoor-window.so")) GTEST_SKIP() << "an earlier test in this process loaded the window module";
  host::prepare_window_environment();
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  test::TempDir dir;
  keep_german_menu(dir.path(), false);
  WindowedRun run(dir.path());
  run.main_window.defer_page = true;
  run.run([&](WindowedRun&) {
    ASSERT_TRUE(watcher.wait_for_item(30s));
    std::optional<MenuItem> menu = watcher.layout();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(testing::find_item(*menu, "Fenster anzeigen"));
    EXPECT_TRUE(testing::find_item(*menu, "Quenmoor beenden"));
    EXPECT_TRUE(testing::find_item(*menu, "Quenmoor · Getrennt")) << "the phase is this run's: idle";
    EXPECT_FALSE(testing::find_item(*menu, "Show window"));
    const MenuItem* tun = testing::find_item(*menu, "TUN-Modus");
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->toggle_state, 1);
    const MenuItem* node = testing::find_item(*menu, "Tokyo__01");
    ASSERT_TRUE(node) << "the kept node list";
    EXPECT_EQ(node->toggle_state, 1);
    const MenuItem* connect = testing::find_item(*menu, "Connect");
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->enabled);
    EXPECT_FALSE(mapped("libquenmoor-window.so"));
    EXPECT_FALSE(mapped("libwebkit2gtk"));
  });
}

TEST(SessionTrayStartTest, AStartInTheTrayMapsNoWebEngineUntilTheWindowIsShown) {
  if (mapped("libquenmoor-window.so")) GTEST_SKIP() << "an earlier test in this process loaded the window module";
  host::prepare_window_environment();
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  test::TempDir dir;
  WindowedRun run(dir.path());
  // What a start with --minimized makes of the main window.
  run.main_window.defer_page = true;
  run.run([&](WindowedRun& r) {
    ASSERT_TRUE(watcher.wait_for_item(30s)) << "the tray shows without any window";
    Answer synced = r.invoke("sync_tray", {{"snapshot", snapshot(false)}});
    ASSERT_TRUE(synced.ok) << synced.value;
    EXPECT_TRUE(mapped("libquenmoor-tray.so"));
    EXPECT_FALSE(mapped("libquenmoor-window.so"));
    EXPECT_FALSE(mapped("libwebkit2gtk"));
    EXPECT_FALSE(mapped("libjavascriptcoregtk"));
    if (!platform::has_render_device()) {
      // No GPU: nothing in the process draws with GL, so GTK's start maps
      // no software rasteriser.
      EXPECT_FALSE(mapped("swrast_dri"));
      EXPECT_FALSE(mapped("libLLVM"));
    }
    EXPECT_FALSE(r.app().window("main")->status().visible);

    r.on_loop([](host::App& app) { ASSERT_TRUE(app.window("main")->request(host::WindowRequest::kShow)); });
    XClient x;
    ASSERT_TRUE(x.ok());
    EXPECT_NE(x.find_window("Main", 10s), 0u) << "shown, the window is made";
    EXPECT_TRUE(mapped("libquenmoor-window.so"));
    EXPECT_TRUE(mapped("libwebkit2gtk"));
    EXPECT_EQ(r.app().window_visibility("main", 5s), host::App::Visibility::kVisible);
  });
}

TEST(SessionWindowTest, TrayMenuClicksReachThePageAndTheSpeedWindowKeepsItsPlace) {
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  test::TempDir dir;
  std::filesystem::path saved = dir / "settings" / kSpeedWindowFile;

  WindowedRun first(dir.path());
  first.run([&](WindowedRun& run) {
    ASSERT_TRUE(watcher.wait_for_item(30s)) << "the tray item registers with the watcher";
    EXPECT_EQ(watcher.string_property("Id"), "velmora");
    std::optional<MenuItem> menu = watcher.layout();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(testing::find_item(*menu, "Show window"));
    EXPECT_TRUE(testing::find_item(*menu, "Quit Quenmoor"));
    EXPECT_TRUE(testing::find_item(*menu, "Quenmoor · Disconnected"));

    Answer synced = run.invoke("sync_tray", {{"snapshot", snapshot(true)}});
    ASSERT_TRUE(synced.ok) << synced.value;
    EXPECT_EQ(synced.value, true);
    const MenuItem* node = nullptr;
    ASSERT_TRUE(test::wait_until([&] {
      menu = watcher.layout();
      node = menu ? testing::find_item(*menu, "Tokyo__01") : nullptr;
      return node != nullptr;
    })) << "the node item, its \"_\" escaped";
    EXPECT_EQ(node->toggle_state, 1) << "the selected node is checked";
    ASSERT_TRUE(watcher.click(node->id));
    ASSERT_TRUE(test::wait_until([&] {
      for (const auto& [event, payload] : run.events()) {
        if (event == "tray://action" && payload == "select-node:a") return true;
      }
      return false;
    })) << "the click reaches the pages as tray://action";

    XClient x;
    ASSERT_TRUE(x.ok());
    std::uint64_t speed = x.find_window("Quenmoor Speed", 10s);
    ASSERT_NE(speed, 0u) << "sync_tray with showTraySpeed opens the speed window";
    EXPECT_EQ(x.size(speed), (std::pair{kSpeedWindowWidth, kSpeedWindowHeight}));
    std::vector<std::string> states = x.net_wm_state(speed);
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());

    x.move(speed, 321, 234);
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(saved) == R"({"x":321,"y":234})"; }))
        << "the moved position is saved";
  });

  WindowedRun second(dir.path());
  second.run([&](WindowedRun& run) {
    ASSERT_TRUE(run.invoke("sync_tray", {{"snapshot", snapshot(true)}}).ok);
    XClient x;
    ASSERT_TRUE(x.ok());
    std::uint64_t speed = x.find_window("Quenmoor Speed", 10s);
    ASSERT_NE(speed, 0u);
    EXPECT_EQ(x.root_position(speed), (std::pair{321, 234})) << "placed where it was left";
  });
}

// The WebKit helper processes this test process started, by their names as
// the kernel keeps them (15 characters).
int helper_processes(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(test::read_file(task.path() / "children"));
    for (std::string pid; children >> pid;) {
      std::string comm = test::read_file(std::filesystem::path("/proc") / pid / "comm");
      if (comm.starts_with(name)) ++count;
    }
  }
  return count;
}

// A page that tells the native side it loaded and what tray actions it saw.
std::map<std::string, std::string> reporting_page() {
  std::map<std::string, std::string> files = host::testing::TestAssets::standard_files();
  files["/assets/main-AAAAAAAA.js"] = R"(
let next = 0
const call = (cmd, args) => window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ id: ++next, cmd, args }))
window.__QUENMOOR_IPC__ = { receive: frame => call('page_saw', { event: frame.event, payload: frame.payload }) }
call('plugin:event|listen', { event: 'tray://action' }).then(() => call('page_loaded', {})).then(() => call('plugin:window|show', {}))
)";
  return files;
}

TEST(SessionTrayStartTest, AStartInTheTrayOpensTheSpeedWindowItWasLeftWithAndLoadsNoPage) {
  test::TempDir dir;
  keep_german_menu(dir.path(), true);
  std::mutex mutex;
  int loads = 0;
  WindowedRun run(dir.path(), reporting_page());
  run.main_window.defer_page = true;
  run.extra_commands = [&](host::CommandTable& table) {
    table.add_sync("page_loaded", [&](host::Invoke&) -> Result<Json> {
      std::lock_guard lock(mutex);
      ++loads;
      return Json(nullptr);
    });
  };
  run.run([&](WindowedRun& r) {
    XClient x;
    ASSERT_TRUE(x.ok());
    EXPECT_NE(x.find_window("Quenmoor Speed", 10s), 0u) << "no page sent a snapshot: the kept flag opens it";
    // Time enough for a page that was loaded to report itself.
    std::this_thread::sleep_for(1s);
    std::lock_guard lock(mutex);
    EXPECT_EQ(loads, 0) << "the main window holds no page";
    EXPECT_FALSE(r.app().window("main")->status().visible);
  });
}

TEST(SessionWindowTest, AHiddenWindowHoldsNoPageAndShowingLoadsItAgain) {
  test::TempDir dir;
  std::mutex mutex;
  int loads = 0;
  std::vector<std::string> seen;
  WindowedRun run(dir.path(), reporting_page());
  run.main_window.defer_page = true;
  // Long enough for a page to load on a busy machine before it is let go.
  run.main_window.release_hidden_page_after = 2500ms;
  run.extra_commands = [&](host::CommandTable& table) {
    table.add_sync("page_loaded", [&](host::Invoke&) -> Result<Json> {
      std::lock_guard lock(mutex);
      ++loads;
      return Json(nullptr);
    });
    table.add_sync("page_saw", [&](host::Invoke& call) -> Result<Json> {
      std::lock_guard lock(mutex);
      seen.push_back(call.args.value("payload", Json()).dump());
      return Json(nullptr);
    });
  };
  auto page_loads = [&] {
    std::lock_guard lock(mutex);
    return loads;
  };
  auto visibility = [&] { return run.app().window_visibility("main", 5s); };
  auto request = [&](host::WindowRequest r) {
    run.on_loop([r](host::App& app) { ASSERT_TRUE(app.window("main")->request(r)); });
  };

  run.run([&](WindowedRun&) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(page_loads(), 0) << "a window started hidden loads no page";
    // An earlier test's helpers may still be on their way out.
    EXPECT_TRUE(test::wait_until([] { return helper_processes("WebKitWebProces") == 0; }));
    EXPECT_TRUE(test::wait_until([] { return helper_processes("WebKitNetworkPr") == 0; }));

    // A tray action needs the page: it is loaded hidden, gets the action and
    // is let go again; its request to show the window is not followed.
    emit_action(run.app(), "toggle-connection");
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex);
      return seen == std::vector<std::string>{R"("toggle-connection")"};
    })) << "the action reaches the page loaded for it";
    long code_with_page = resident_code_kib("libquenmoor-window.so");
    EXPECT_EQ(visibility(), host::App::Visibility::kHidden);
    EXPECT_TRUE(test::wait_until([] { return helper_processes("WebKitWebProces") == 0; }))
        << "the hidden page goes with its web process";
    EXPECT_TRUE(test::wait_until([] { return helper_processes("WebKitNetworkPr") == 0; }))
        << "and, with no other view, the network process";
    // The engine's code leaves the client's memory with it (the window
    // module's, which no other process maps, stands for all of it): only
    // the little that runs for a hidden window comes back before the next
    // show maps the rest again. Each fault maps back a whole window of
    // pages around it, so how much that little is depends on where the
    // linker put it and on what the loop happened to run (from an eighth of
    // a megabyte to about one): under a quarter still says the module went.
    EXPECT_TRUE(test::wait_until([&] { return resident_code_kib("libquenmoor-window.so") < code_with_page / 4; }))
        << resident_code_kib("libquenmoor-window.so") << " of " << code_with_page
        << " KiB of the window module's code stay resident";

    // Shown, the window loads its page again; a hide longer than the delay
    // releases it, a quick hide and show keeps it.
    request(host::WindowRequest::kShow);
    ASSERT_TRUE(test::wait_until([&] { return page_loads() == 2; }));
    EXPECT_EQ(visibility(), host::App::Visibility::kVisible);
    EXPECT_EQ(helper_processes("WebKitWebProces"), 1);
    request(host::WindowRequest::kHide);
    request(host::WindowRequest::kShow);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(page_loads(), 2) << "a quick hide and show keeps the page";
    request(host::WindowRequest::kHide);
    EXPECT_TRUE(test::wait_until([] { return helper_processes("WebKitWebProces") == 0; }));
    request(host::WindowRequest::kShow);
    ASSERT_TRUE(test::wait_until([&] { return page_loads() == 3; }));
    EXPECT_EQ(visibility(), host::App::Visibility::kVisible);
  });
}

// A core restarted attempt after attempt, as the tray host sees it: the
// status item and the item's title (the tooltip hosts show) name the
// attempt in the page's language, and follow the connection while no page
// sends a snapshot.
TEST(SessionTrayTest, ARestartIsNamedWithItsAttemptAndFollowedWithoutAPage) {
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  test::TempDir dir;
  WindowedRun run(dir.path());
  run.main_window.defer_page = true;
  run.run([&](WindowedRun& r) {
    ASSERT_TRUE(watcher.wait_for_item(30s));
    std::shared_ptr<PublishedConnection> board = r.app().state().get<PublishedConnection>();
    ASSERT_TRUE(board);
    start_tray_speed(r.app(), board, std::make_shared<FollowOnlyTrafficFeed>());
    auto shows = [&](const std::string& status) {
      return test::wait_until([&] {
        std::optional<MenuItem> menu = watcher.layout();
        return menu && testing::find_item(*menu, status) && watcher.string_property("Title") == status;
      });
    };
    ConnectionView view;
    view.phase = ConnectionState::kReconnecting;
    view.restart = RestartProgress{2, 5};
    board->publish(view);
    Json german = snapshot(false);
    german["labels"] = {{"connected", "Verbunden"}, {"reconnect-attempt", "Verbindet neu, Versuch {attempt} von {limit}"}};
    ASSERT_TRUE(r.invoke("sync_tray", {{"snapshot", german}}).ok);
    EXPECT_TRUE(shows("Quenmoor · Verbindet neu, Versuch 2 von 5")) << watcher.string_property("Title");

    view.restart = RestartProgress{3, 5};
    board->publish(view);
    EXPECT_TRUE(shows("Quenmoor · Verbindet neu, Versuch 3 von 5")) << "no snapshot since: " << watcher.string_property("Title");
    view.phase = ConnectionState::kConnected;
    view.restart.reset();
    board->publish(view);
    EXPECT_TRUE(shows("Quenmoor · Verbunden")) << watcher.string_property("Title");
    r.app().state().get<TraySpeedTask>()->stop();
  });
}

}  // namespace
}  // namespace qm::desktop
