#pragma once

// The availability check commands (unlock_check, probe_unlock,
// unlock_cancel) and save_quality_report. The managed UnlockChecks holds the
// cancel slot and the cache; at exit shutdown_checks ends requests in flight.

#include "host/app.h"
#include "host/command_table.h"

namespace qm::checks {

class UnlockChecks;

void register_checks_commands(host::CommandTable& table);

// Registers the managed UnlockChecks.
void manage_checks(host::AppBuilder& builder);

// The exit step; `checks` may be null.
void shutdown_checks(UnlockChecks* checks);

}  // namespace qm::checks
