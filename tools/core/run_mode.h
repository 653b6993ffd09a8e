#pragma once

#include <string>
#include <vector>

namespace qm::core {

// `velmora-core run -c FILE`: serves the configuration until SIGTERM or
// SIGINT (exit 0). A configuration that cannot be read or is refused gives a
// FATAL line on stderr and exit 1 before anything listens.
int run_mode(const std::string& config_path, const std::vector<std::string>& argv);

}  // namespace qm::core
