#pragma once

// Pieces the Linux implementations of the platform share.

#include <string>
#include <vector>

namespace qm::platform {

// The null-terminated argv or envp form of `items`; valid while `items` is
// alive and unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& items);

}  // namespace qm::platform
