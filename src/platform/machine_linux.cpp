/*
 * Asks the system for the host name and looks through the power supplies for a battery; failures
 * become an empty name or false.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "base/strings.h"
#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace qm::platform {

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so the name is terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

bool has_system_battery(const std::filesystem::path& power_supply_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(power_supply_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto type = read_regular_file(it->path() / "type", 64, FinalLink::kFollow);
    if (type && trim(*type) == "Battery") return true;
  }
  return false;
}

}  // namespace qm::platform
