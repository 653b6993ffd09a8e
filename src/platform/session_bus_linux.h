#pragma once

// The session bus for the platform's own desktop services (notifications,
// the desktop portal). Only the platform's Linux sources include this: it
// names GLib's types.

#include <gio/gio.h>

#include <string>

#include "platform/session_bus.h"

namespace qm::platform {

// A private connection to the bus of session_bus_address() (the shared one
// would tie our lifetime to whatever else in the process uses the bus) that
// does not end the process when the bus goes. Null, with the reason in
// `*error`, when there is none. The caller owns the reference.
GDBusConnection* open_session_bus(std::string* error);

}  // namespace qm::platform
