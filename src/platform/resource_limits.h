#pragma once

// The process's own resource limits.
//
// Open files: the soft limit many systems start a session with (1,024) is
// far below what a client holding many loopback connections may need, and
// running out makes every accept fail. raise_open_file_limit lifts the soft
// limit to the hard one (at most kOpenFileCeiling) once at start. Programs
// started afterwards inherit the raised limit.

#include <cstdint>

#include "base/result.h"

namespace qm::platform {

inline constexpr std::uint64_t kOpenFileCeiling = 1u << 20;

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force afterwards
};

// Errors: the system's text when the limit cannot be read or set.
Result<OpenFileLimit> raise_open_file_limit();

}  // namespace qm::platform
