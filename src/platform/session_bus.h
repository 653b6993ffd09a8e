#pragma once

// The session bus as the client reaches it: the address the environment
// names (never GLib's autolaunch, which would start a bus daemon of its own
// that outlives the client), and one-way signals to the desktop's programs.
//
// Thread rules: safe from any thread; each call stands alone.

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::platform {

// DBUS_SESSION_BUS_ADDRESS, else "unix:path=$XDG_RUNTIME_DIR/bus" when that
// socket exists; empty when there is neither.
std::string session_bus_address();

// Emits the signal `interface`.`member` from `object_path` with one text
// argument to every listener on the session bus, on a private connection
// that is flushed and closed before the answer. Errors: "no session bus",
// or the bus's own text.
Status emit_session_signal(std::string_view object_path, std::string_view interface, std::string_view member,
                           std::string_view text_argument);

}  // namespace qm::platform
