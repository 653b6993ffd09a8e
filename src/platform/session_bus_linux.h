#pragma once

// The session bus for the platform's own desktop services (notifications,
// the desktop portal). Only the platform's Linux sources include this: it
// names GLib's types.

#include <gio/gio.h>

#include <string>

namespace qm::platform {

// The session bus named by the environment, or the per-user bus socket;
// empty when there is neither. Never GLib's autolaunch: with a display but
// no bus it would start a bus daemon of its own that outlives the client.
std::string session_bus_address();

// A private connection to that bus (the shared one would tie our lifetime to
// whatever else in the process uses the bus) that does not end the process
// when the bus goes. Null, with the reason in `*error`, when there is none.
// The caller owns the reference.
GDBusConnection* open_session_bus(std::string* error);

}  // namespace qm::platform
