#pragma once

// SHA-256 of a file as 64 lower-case hexadecimal digits: how the client and
// the TUN service name the programs they run, so each side can tell whether
// the other runs the same core and service build.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace qm {

// Reads the file in 64 KiB blocks (never whole). Errors: the system's text
// of the failed open or read; a read error is not retried.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace qm
