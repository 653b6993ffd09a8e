#pragma once

// The command table of the whole client and the host's dispatcher into it.

#include <memory>

#include "host/app.h"
#include "host/command_table.h"

namespace qm {

// Every command the client answers, how it runs and which windows may call
// it: each area registers its own (register_<area>_commands in
// <area>/<area>_commands.h), and the permission table is produced from
// these registrations.
std::shared_ptr<const host::CommandTable> build_command_table();

// The host's invoke handler: false for an unknown name (any length).
bool app_invoke_handler(const host::CommandTable& table, host::Invoke& call);

}  // namespace qm
