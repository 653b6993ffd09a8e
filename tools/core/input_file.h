#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace qm::core {

// Reads a whole file of at most `limit` bytes. Errors: "input.unreadable",
// "input.tooLarge" (nothing past limit + 1 bytes is read).
Result<std::string> read_input_file(const std::string& path, std::size_t limit);

}  // namespace qm::core
