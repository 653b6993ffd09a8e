/*
 * Scans /dev/dri for a name starting with "renderD"; a missing or unreadable directory sets the
 * error code and yields false.
 */
#include "platform/gpu.h"

#include <filesystem>
#include <system_error>

namespace qm::platform {

bool has_render_device() {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace qm::platform
