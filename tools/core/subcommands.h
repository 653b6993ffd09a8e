#pragma once

// The short modes. Each reads the file after -c, prints its answer on
// stdout, and exits 0 when it accepted the input, 1 (with a FATAL line on
// stderr) when it did not.
//   check            a configuration as `run` reads it; prints nothing
//   decode-mrs       a compressed rule set -> its JSON (with "behavior")
//   import-rule-set  a compiled rule set or a JSON/JSONC source -> {"rules":[...]}

#include <string>
#include <vector>

namespace qm::core {

int check_mode(const std::string& path, const std::vector<std::string>& argv);
int decode_mrs_mode(const std::string& path, const std::vector<std::string>& argv);
int import_rule_set_mode(const std::string& path, const std::vector<std::string>& argv);

}  // namespace qm::core
