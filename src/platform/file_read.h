#pragma once

// Bounded reads of an open file.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace qm::platform {

// Reads from `fd` until the end of the file or until `max_bytes` are in,
// retrying on EINTR; the descriptor stays open. A caller that must tell a
// file at its limit from one over it asks for one byte more. Errors carry
// the system's text.
Result<std::string> read_at_most(int fd, std::size_t max_bytes);

// Opens `file` (links followed, no descriptor leaks into children) and reads
// at most `max_bytes` of it; a larger file is refused with
// "native.fileTooLarge". Errors otherwise carry the system's text.
Result<std::string> read_file_at_most(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace qm::platform
