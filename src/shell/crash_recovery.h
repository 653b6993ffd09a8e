#pragma once

// Whether this start should connect again because it follows a crash: the
// front end asks once, and the watchdog's exit marker holds the answer.
//
// The call reads the connection's published view (never waits for the
// record); a poisoned record answers kPoisonedLockText.

#include <filesystem>
#include <functional>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "shell/watchdog.h"

namespace qm {

// Waits until the TUN service hosts no core for the key file's owner, or
// cannot be reached; errors are the texts answered (for example
// "native.tunSessionExists" after its time-out).
using TunSessionWait = std::function<Status(const std::filesystem::path& key_file)>;

// The body of take_crash_recovery (shell_commands.h): true at most once per
// client start, when the watchdog relaunched it after a crash with a
// connection wanted, the user has not connected yet (IDLE or FAILED with no
// core), and no core of an earlier run is still hosted by the TUN service.
// The flag is consumed by the first call whatever the answer.
Result<bool> take_crash_recovery_body(watchdog::ExitMarker& exit_marker, const PublishedConnection& connection,
                                      const TunSessionWait& wait_released);

}  // namespace qm
