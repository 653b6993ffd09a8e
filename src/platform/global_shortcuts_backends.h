#pragma once

// The two ways to global keys that make_global_shortcuts() chooses from;
// only the platform's own sources include this.

#include <memory>

#include "platform/global_shortcuts.h"

namespace qm::platform {

// X11 key grabs on DISPLAY; refuses every grab without an X display.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts();
// The desktop portal's GlobalShortcuts; refuses every grab (and says the
// session offers none) when the session bus has no such portal.
std::unique_ptr<GlobalShortcuts> make_portal_global_shortcuts();

}  // namespace qm::platform
