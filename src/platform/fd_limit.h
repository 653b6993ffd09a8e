#pragma once

// The limit of open descriptors of this process.
//
// The soft limit many sessions start with (1,024) is far below what a client
// holding many loopback connections and probe listeners may need, and
// running out makes every accept fail; so it is raised once at start.

#include <cstdint>

namespace qm::platform {

// An unlimited hard limit is not a value the kernel takes for open files
// (setrlimit refuses anything above fs.nr_open, 1,048,576 by default).
inline constexpr std::uint64_t kOpenFileCeiling = 1u << 20;

// Raises the soft limit of open descriptors to the hard limit (at most
// kOpenFileCeiling) and answers the soft limit in force afterwards.
// Children started later inherit it. Never fails: when the system refuses,
// the old limit stays and is answered.
std::uint64_t raise_open_file_limit();

// The soft limit in force.
std::uint64_t open_file_limit();

}  // namespace qm::platform
