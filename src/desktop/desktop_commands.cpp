#include "desktop/desktop_commands.h"

#include <memory>

#include "connection/connection_view.h"
#include "desktop/shortcuts.h"
#include "desktop/tray.h"
#include "desktop/tray_menu.h"
#include "host/args.h"
#include "updates/app_update.h"

namespace qm::desktop {

namespace {

Result<Json> sync_tray(host::Invoke& call) {
  ASSIGN_OR_RETURN(Json raw, host::arg<Json>(call, "snapshot"));
  Result<TraySnapshot> snapshot = parse_tray_snapshot(raw);
  if (!snapshot) return fail(host::invalid_record_argument(call.cmd, "snapshot", snapshot.error().text()));
  ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(std::shared_ptr<TrayControls> tray, host::state<TrayControls>(call, "controls"));
  ASSIGN_OR_RETURN(bool applied, tray->update(*connection, *snapshot));
  return Json(applied);
}

Result<Json> load_shortcuts(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<ShortcutControls> controls, host::state<ShortcutControls>(call, "controls"));
  ASSIGN_OR_RETURN(ShortcutStatus status, controls->status());
  return shortcut_status_json(status);
}

Result<Json> save_shortcuts(host::Invoke& call) {
  ASSIGN_OR_RETURN(Json raw, host::arg<Json>(call, "config"));
  Result<ShortcutConfig> config = parse_shortcut_config(raw);
  if (!config) return fail(host::invalid_record_argument(call.cmd, "config", config.error().text()));
  ASSIGN_OR_RETURN(std::shared_ptr<ShortcutControls> controls, host::state<ShortcutControls>(call, "controls"));
  ASSIGN_OR_RETURN(ShortcutStatus status, controls->register_shortcuts(*config, true));
  return shortcut_status_json(status);
}

Result<Json> set_shortcut_recording(host::Invoke& call) {
  ASSIGN_OR_RETURN(bool recording, host::arg<bool>(call, "recording"));
  ASSIGN_OR_RETURN(std::shared_ptr<ShortcutControls> controls, host::state<ShortcutControls>(call, "controls"));
  controls->set_recording(recording);
  return Json(nullptr);
}

}  // namespace

void register_desktop_commands(host::CommandTable& table) {
  table.add_sync("sync_tray", host::kMainOnly, sync_tray);
  table.add_sync("load_shortcuts", host::kMainOnly, load_shortcuts);
  table.add_sync("save_shortcuts", host::kMainOnly, save_shortcuts);
  table.add_sync("set_shortcut_recording", host::kMainOnly, set_shortcut_recording);
  table.add_blocking("send_desktop_notification", host::kMainOnly, send_desktop_notification_command);
  table.add_network("check_app_update", host::kMainOnly, check_app_update_command);  // waits on the update server
}

}  // namespace qm::desktop
