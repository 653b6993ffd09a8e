#pragma once

// The client's run function: assembles the application from its areas and
// runs it until it ends or asks to be restarted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/app.h"

namespace qm {

struct RunOptions {
  std::vector<std::string> args;  // the command line, program path first
  bool headless = false;          // a browser tab is the window
  std::uint16_t bridge_port = 0;  // headless: 0 picks a free port
};

// Assembles and runs the application; returns the process exit code.
int app_run(const RunOptions& options);

// A later start of the program handed over its command line.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qm
