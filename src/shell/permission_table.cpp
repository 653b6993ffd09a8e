#include <array>

#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace qm {

namespace {

using host::kMainWindow;
using host::kSpeedWindow;
constexpr std::uint8_t kBoth = kMainWindow | kSpeedWindow;

// Framework commands: the grants of the desktop framework's command set,
// kept as one list since most have no registration of their own (the host
// answers them, or answers "not found"). Both windows get the default set (read-only queries,
// listening to events, menus, tray, paths); only the main window may change
// itself and use autostart, deep links, dialogs, logging, notifications,
// restart, the updater and window state; only the speed window may keep
// itself on top. Emitting events is granted to no page.
constexpr host::PermissionEntry kFramework[] = {
    // application data
    {"plugin:app|version", kBoth}, {"plugin:app|name", kBoth}, {"plugin:app|framework_version", kBoth},
    {"plugin:app|identifier", kBoth}, {"plugin:app|bundle_type", kBoth}, {"plugin:app|register_listener", kBoth},
    {"plugin:app|remove_listener", kBoth}, {"plugin:app|supports_multiple_windows", kBoth},
    // events
    {"plugin:event|listen", kBoth}, {"plugin:event|unlisten", kBoth},
    // images
    {"plugin:image|new", kBoth}, {"plugin:image|from_bytes", kBoth}, {"plugin:image|from_path", kBoth},
    {"plugin:image|rgba", kBoth}, {"plugin:image|size", kBoth},
    // menus
    {"plugin:menu|new", kBoth}, {"plugin:menu|append", kBoth}, {"plugin:menu|prepend", kBoth},
    {"plugin:menu|insert", kBoth}, {"plugin:menu|remove", kBoth}, {"plugin:menu|remove_at", kBoth},
    {"plugin:menu|items", kBoth}, {"plugin:menu|get", kBoth}, {"plugin:menu|popup", kBoth},
    {"plugin:menu|create_default", kBoth}, {"plugin:menu|set_as_app_menu", kBoth},
    {"plugin:menu|set_as_window_menu", kBoth}, {"plugin:menu|text", kBoth}, {"plugin:menu|set_text", kBoth},
    {"plugin:menu|is_enabled", kBoth}, {"plugin:menu|set_enabled", kBoth}, {"plugin:menu|set_accelerator", kBoth},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kBoth}, {"plugin:menu|set_as_help_menu_for_nsapp", kBoth},
    {"plugin:menu|is_checked", kBoth}, {"plugin:menu|set_checked", kBoth}, {"plugin:menu|set_icon", kBoth},
    // paths
    {"plugin:path|resolve_directory", kBoth}, {"plugin:path|resolve", kBoth}, {"plugin:path|normalize", kBoth},
    {"plugin:path|join", kBoth}, {"plugin:path|dirname", kBoth}, {"plugin:path|extname", kBoth},
    {"plugin:path|basename", kBoth}, {"plugin:path|is_absolute", kBoth},
    // resources
    {"plugin:resources|close", kBoth},
    // tray
    {"plugin:tray|new", kBoth}, {"plugin:tray|get_by_id", kBoth}, {"plugin:tray|remove_by_id", kBoth},
    {"plugin:tray|set_icon", kBoth}, {"plugin:tray|set_menu", kBoth}, {"plugin:tray|set_tooltip", kBoth},
    {"plugin:tray|set_title", kBoth}, {"plugin:tray|set_visible", kBoth}, {"plugin:tray|set_temp_dir_path", kBoth},
    {"plugin:tray|set_icon_as_template", kBoth}, {"plugin:tray|set_icon_with_as_template", kBoth},
    {"plugin:tray|set_show_menu_on_left_click", kBoth},
    // web views
    {"plugin:webview|get_all_webviews", kBoth}, {"plugin:webview|webview_position", kBoth},
    {"plugin:webview|webview_size", kBoth}, {"plugin:webview|internal_toggle_devtools", kBoth},
    // windows: queries, the drag region's maximise toggle and dragging
    {"plugin:window|get_all_windows", kBoth}, {"plugin:window|scale_factor", kBoth},
    {"plugin:window|inner_position", kBoth}, {"plugin:window|outer_position", kBoth},
    {"plugin:window|inner_size", kBoth}, {"plugin:window|outer_size", kBoth}, {"plugin:window|is_fullscreen", kBoth},
    {"plugin:window|is_minimized", kBoth}, {"plugin:window|is_maximized", kBoth}, {"plugin:window|is_focused", kBoth},
    {"plugin:window|is_decorated", kBoth}, {"plugin:window|is_resizable", kBoth},
    {"plugin:window|is_maximizable", kBoth}, {"plugin:window|is_minimizable", kBoth},
    {"plugin:window|is_closable", kBoth}, {"plugin:window|is_visible", kBoth}, {"plugin:window|is_enabled", kBoth},
    {"plugin:window|title", kBoth}, {"plugin:window|current_monitor", kBoth},
    {"plugin:window|primary_monitor", kBoth}, {"plugin:window|monitor_from_point", kBoth},
    {"plugin:window|available_monitors", kBoth}, {"plugin:window|cursor_position", kBoth},
    {"plugin:window|theme", kBoth}, {"plugin:window|is_always_on_top", kBoth},
    {"plugin:window|activity_name", kBoth}, {"plugin:window|scene_identifier", kBoth},
    {"plugin:window|internal_toggle_maximize", kBoth}, {"plugin:window|start_dragging", kBoth},
    // the main window only
    {"plugin:window|show", kMainWindow}, {"plugin:window|set_focus", kMainWindow},
    {"plugin:window|minimize", kMainWindow}, {"plugin:window|unminimize", kMainWindow},
    {"plugin:window|toggle_maximize", kMainWindow}, {"plugin:window|unmaximize", kMainWindow},
    {"plugin:window|close", kMainWindow}, {"plugin:window|center", kMainWindow},
    {"plugin:window|set_size", kMainWindow}, {"plugin:window|set_min_size", kMainWindow},
    {"plugin:window|set_resizable", kMainWindow}, {"plugin:autostart|enable", kMainWindow},
    {"plugin:autostart|disable", kMainWindow}, {"plugin:autostart|is_enabled", kMainWindow},
    {"plugin:deep-link|get_current", kMainWindow}, {"plugin:dialog|open", kMainWindow},
    {"plugin:log|log", kMainWindow}, {"plugin:notification|is_permission_granted", kMainWindow},
    {"plugin:notification|request_permission", kMainWindow}, {"plugin:process|restart", kMainWindow},
    {"plugin:updater|check", kMainWindow}, {"plugin:updater|download", kMainWindow},
    {"plugin:updater|install", kMainWindow}, {"plugin:updater|download_and_install", kMainWindow},
    {"plugin:window-state|filename", kMainWindow}, {"plugin:window-state|restore_state", kMainWindow},
    {"plugin:window-state|save_window_state", kMainWindow},
    // the speed window only
    {"plugin:window|set_always_on_top", kSpeedWindow},
};

}  // namespace

std::shared_ptr<const host::PermissionTable> build_permission_table(const host::CommandTable& commands) {
  // The application commands' grants are the ones declared with their
  // registrations; the framework's are its own list.
  std::vector<host::PermissionEntry> all = commands.grants();
  all.insert(all.end(), std::begin(kFramework), std::end(kFramework));
  return std::make_shared<const host::PermissionTable>(all);
}

std::shared_ptr<const host::PermissionTable> build_permission_table() {
  return build_permission_table(*build_command_table());
}

}  // namespace qm
