#pragma once

// The limit of open descriptors of this process.
//
// The soft limit many sessions start with (1,024) is far below what a client
// holding many loopback connections and probe listeners may need, and
// running out makes every accept fail; so it is raised once at start.

#include <cstdint>
#include <optional>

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

// The descriptors this process holds now (the entries of /proc/self/fd),
// or nothing when they cannot be counted (most often: none is left to read
// the folder with).
std::optional<std::uint64_t> open_descriptor_count();

// How many descriptors servers that take connections from anyone on the
// machine leave free under `limit` for the client's own work (the pages'
// calls, the core and its probes, downloads, saving settings): an eighth,
// at least 64 and at most 1,024.
std::uint64_t descriptor_reserve(std::uint64_t limit);

}  // namespace qm::platform
