#pragma once

// The client's run function and its command dispatcher.

#include <memory>
#include <string>
#include <vector>

#include "host/app.h"
#include "host/command_table.h"
#include "shell/app_context.h"

namespace qm {

struct RunOptions {
  std::vector<std::string> args;  // the command line, program path first
  bool headless = false;          // a browser tab is the window
  std::uint16_t bridge_port = 0;  // headless: 0 picks a free port
};

// Assembles and runs the application; returns the process exit code.
int app_run(const RunOptions& options);

// Every command the client answers, how it runs and which windows may call
// it: each area registers its own (register_<area>_commands in
// <area>/<area>_commands.h), and the permission table is produced from
// these registrations.
std::shared_ptr<const host::CommandTable> build_command_table();

// The host's invoke handler: false for an unknown name (any length).
bool app_invoke_handler(const host::CommandTable& table, host::Invoke& call);

// A later start of the program handed over its command line.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qm
