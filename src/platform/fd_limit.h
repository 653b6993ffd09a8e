#pragma once

// The limit of open descriptors of this process.

#include <cstdint>

namespace qm::platform {

// Raises the soft limit of open descriptors to the hard limit and answers
// the soft limit in force afterwards. Children started later inherit it.
// Never fails: when the system refuses, the old limit stays and is answered.
std::uint64_t raise_open_file_limit();

// The soft limit in force.
std::uint64_t open_file_limit();

}  // namespace qm::platform
