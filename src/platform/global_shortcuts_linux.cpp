#include <cstdlib>

#include "platform/global_shortcuts.h"
#include "platform/global_shortcuts_backends.h"

namespace qm::platform {

std::unique_ptr<GlobalShortcuts> make_global_shortcuts() {
  // A Wayland session usually has an X display too (Xwayland), where grabs
  // succeed but only see keys pressed in X11 windows: the session's own way
  // is the portal, or nothing.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return make_portal_global_shortcuts();
  return make_x11_global_shortcuts();
}

}  // namespace qm::platform
