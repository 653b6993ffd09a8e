#pragma once

// The desktop integration as the shell starts it: the tray with its speed
// display and the speed window, the global shortcuts and notifications, and
// the hook every window event passes. Their commands are
// in desktop_commands.h.
//
// Set-up order (all on the event-loop thread): build_tray_menu, then
// load_shortcut_config, then start_tray_speed.

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "connection/connection_view.h"
#include "desktop/tray_speed.h"
#include "host/app.h"

namespace qm::desktop {

// Creates the tray (none in a headless run) and the speed window, and
// manages TrayControls. `settings_dir` holds "speed-window.json" and
// "tray-menu.json", the last snapshot a page sent, from which the tray is
// built until this run's first page sends its own.
Status build_tray_menu(host::App& app, const std::filesystem::path& settings_dir);

// Reads "shortcuts.json" from `data_dir`, manages ShortcutControls and
// registers the saved shortcuts. Never fails: a bad file or a refused
// combination goes into the shortcut status.
Status load_shortcut_config(host::App& app, const std::filesystem::path& data_dir);

// Starts the tray speed display with `feed` and manages it; it stops when
// the application's state goes.
void start_tray_speed(host::App& app, std::shared_ptr<const PublishedConnection> connection,
                      std::shared_ptr<TrafficFeed> feed);

// The window-event hook: a close request or a loss of focus ends shortcut
// recording; a close request hides the window instead (answers true).
bool window_event_hook(host::App& app, host::Window& window, const host::WindowEvent& event);

// Sends a tray or shortcut action ("tray://action") to the main window's
// page; with no page there, one is loaded hidden and the action waits for it.
void emit_action(host::App& app, const std::string& id);

// Show, un-minimise and focus the main window; failures are ignored.
void show_main_window(host::App& app);
// The show-window shortcut: hides a visible, focused main window, brings it
// up in every other case.
void toggle_main_window(host::App& app);

}  // namespace qm::desktop
