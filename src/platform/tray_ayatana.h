#pragma once

// The GTK side of the desktop facilities, built into the tray module:
// the tray (ayatana appindicator) and the screens (GDK). REQUIRES: GTK is
// initialised, calls on the main thread.

#include <memory>

#include "platform/monitors.h"
#include "platform/tray.h"

namespace qm::platform {

std::unique_ptr<TrayBackend> make_ayatana_tray();
std::unique_ptr<Monitors> make_gdk_monitors();

}  // namespace qm::platform
