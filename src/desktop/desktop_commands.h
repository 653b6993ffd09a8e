#pragma once

// The desktop area's commands, each registered with the windows that may
// call it (the main window): sync_tray, load_shortcuts, save_shortcuts and
// set_shortcut_recording (synchronous), send_desktop_notification
// (blocking) and check_app_update (network; its body is the updater's,
// updates/app_update.h).

#include "base/json.h"
#include "base/result.h"
#include "host/command_table.h"
#include "host/invoke.h"

namespace qm::desktop {

void register_desktop_commands(host::CommandTable& table);

// The command {title, body} (blocking: the desktop answers over D-Bus):
// null once shown. Uses the managed Notifier.
Result<Json> send_desktop_notification_command(host::Invoke& call);

}  // namespace qm::desktop
