#pragma once

// Facts about this computer that defaults are drawn from.
//
// Thread rules: safe from any thread; only reads.

#include <filesystem>
#include <string>

namespace qm::platform {

// The computer's host name as the system reports it (gethostname); empty
// when it cannot be read.
std::string host_name();

// True when some power supply under `power_supply_dir` (normally
// /sys/class/power_supply) is of the type "Battery": a laptop or tablet
// rather than a desktop. A missing or unreadable folder counts as none.
bool has_system_battery(const std::filesystem::path& power_supply_dir = "/sys/class/power_supply");

}  // namespace qm::platform
