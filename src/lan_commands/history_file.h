#pragma once

// Which local file a history entry's deletion may remove: only a file
// inside the receive directory that the entry being deleted names.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lan_base/lan_error.h"
#include "lan_base/storage.h"

namespace qm::lan {

enum class Removal { kRemoved, kAlreadyGone };

// Removes the file `path` of history entry `id`: the row must name exactly
// this path, the file must lie inside `receive_dir` (folders resolved, so a
// linked folder cannot lead out of it) and must itself be a regular file,
// never a symbolic link. A file that is gone already is not an error.
// Errors: "native.lanFileUnavailable" for anything refused (nothing is
// removed), the store's key, or the system's own text when removing fails.
Result<Removal> remove_history_file(LanStorage& store, std::string_view id, std::string_view path,
                                    const std::filesystem::path& receive_dir);

}  // namespace qm::lan
