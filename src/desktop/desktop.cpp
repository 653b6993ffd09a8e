#include "desktop/desktop.h"

#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "desktop/notifications.h"
#include "desktop/shortcuts.h"
#include "desktop/speed_window.h"
#include "desktop/tray.h"
#include "desktop/tray_menu_store.h"
#include "host/args.h"
#include "host/loop_call.h"

namespace qm::desktop {

namespace {

constexpr const char* kTrayActionEvent = "tray://action";
// How long the speed display waits for the event loop to apply a pass.
constexpr std::chrono::seconds kLoopWait{1};

}  // namespace

// The page acts on tray and shortcut actions: while the main window holds
// no page (started in the tray, or released while hidden), the action waits
// for a page loaded for it, hidden.
void emit_action(host::App& app, const std::string& id) {
  if (!app.events().listening(host::kMainWindowLabel, kTrayActionEvent)) {
    if (std::shared_ptr<host::Window> main = app.window(host::kMainWindowLabel)) {
      app.events().hold(host::kMainWindowLabel, kTrayActionEvent, Json(id));
      app.loop().post([main] { main->load_page(); });
    }
  }
  app.emit(kTrayActionEvent, Json(id));
}

void show_main_window(host::App& app) {
  std::shared_ptr<host::Window> main = app.window(host::kMainWindowLabel);
  if (!main) return;
  (void)main->request(host::WindowRequest::kShow);
  (void)main->request(host::WindowRequest::kUnminimize);
  (void)main->request(host::WindowRequest::kSetFocus);
}

void toggle_main_window(host::App& app) {
  std::shared_ptr<host::Window> main = app.window(host::kMainWindowLabel);
  if (!main) return;
  host::WindowStatus status = main->status();
  if (status.visible && status.focused && !status.minimized) {
    (void)main->request(host::WindowRequest::kHide);
    return;
  }
  show_main_window(app);
}

Status build_tray_menu(host::App& app, const std::filesystem::path& settings_dir) {
  auto speed_window = std::make_shared<SpeedWindow>(settings_dir);
  TrayHooks hooks;
  hooks.speed_window = [&app, speed_window](bool visible) { speed_window->open(app, visible); };
  hooks.show_main_window = [&app] { show_main_window(app); };
  hooks.quit = [&app] { app.exit(0); };
  hooks.emit_action = [&app](const std::string& id) { emit_action(app, id); };
  std::optional<TraySnapshot> kept;
  if (!settings_dir.empty()) {
    kept = load_stored_tray_snapshot(settings_dir / kTrayMenuFile);
    auto keeper = std::make_shared<TrayMenuKeeper>(settings_dir / kTrayMenuFile);
    hooks.keep_snapshot = [keeper](const TraySnapshot& snapshot) { keeper->keep(snapshot); };
  }
  // The kept snapshot says what the user chose; the phase is this run's.
  ConnectionState state = ConnectionState::kIdle;
  if (std::shared_ptr<PublishedConnection> connection = app.state().get<PublishedConnection>()) {
    std::shared_ptr<const ConnectionView> view = connection->read();
    if (!view->poisoned) state = view->phase;
  }
  auto tray = std::make_shared<TrayControls>(app.make_tray(), std::move(hooks));
  // Managed before the icon exists, so a click never finds it missing.
  app.manage(tray);
  return tray->build(kept, state);
}

Status load_shortcut_config(host::App& app, const std::filesystem::path& data_dir) {
  ShortcutActions actions;
  actions.emit_action = [&app](const std::string& id) { emit_action(app, id); };
  actions.toggle_main_window = [&app] { toggle_main_window(app); };
  app.manage(load_shortcut_config(platform::make_global_shortcuts(), data_dir, std::move(actions)));
  return {};
}

namespace {

boost::asio::awaitable<bool> apply_on_loop(host::EventLoop& loop, std::function<bool()> apply) {
  std::optional<bool> applied = co_await host::call_on_loop(loop, std::move(apply), kLoopWait);
  co_return applied.value_or(false);
}

}  // namespace

void start_tray_speed(host::App& app, std::shared_ptr<const PublishedConnection> connection,
                      std::shared_ptr<TrafficFeed> feed) {
  std::shared_ptr<TrayControls> tray = app.state().get<TrayControls>();
  if (!tray) return;
  // The loop lives as long as the application, which outlives the task.
  host::EventLoop& loop = app.loop();
  LoopRunner on_loop = [&loop](std::function<bool()> apply) { return apply_on_loop(loop, std::move(apply)); };
  auto task = std::make_shared<TraySpeedTask>(std::move(tray), std::move(connection), std::move(feed), std::move(on_loop));
  task->start(boost::asio::make_strand(app.runtime().io()));
  app.manage(std::move(task));
}

bool window_event_hook(host::App& app, host::Window& window, const host::WindowEvent& event) {
  if (event.kind != host::WindowEventKind::kCloseRequested && event.kind != host::WindowEventKind::kFocusLost) {
    return false;
  }
  if (std::shared_ptr<ShortcutControls> shortcuts = app.state().get<ShortcutControls>()) shortcuts->set_recording(false);
  if (event.kind != host::WindowEventKind::kCloseRequested) return false;
  // The client keeps running with its windows hidden; it ends through the
  // tray's "quit" or an exit event.
  (void)window.request(host::WindowRequest::kHide);
  return true;
}

}  // namespace qm::desktop
