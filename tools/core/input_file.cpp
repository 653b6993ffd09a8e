/*
 * Reads a whole file through the platform layer, following a symbolic link at the end of the path,
 * and maps its failures to two error keys.
 */
#include "input_file.h"

#include "platform/file_read.h"

namespace qm::core {

Result<std::string> read_input_file(const std::string& path, std::size_t limit) {
  auto bytes = platform::read_regular_file(path, limit, platform::FinalLink::kFollow);
  if (bytes) return std::move(*bytes);
  if (bytes.error().failure == platform::FileReadFailure::kTooLarge) {
    return fail("input.tooLarge", path + " is larger than " + std::to_string(limit) + " bytes");
  }
  return fail("input.unreadable", path + ": " + bytes.error().text);
}

}  // namespace qm::core
