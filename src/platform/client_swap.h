#pragma once

// Puts a new client in place of the installed one. The client is a folder
// (the executable with its sidecars and window module); the new one is
// unpacked beside it first, then the two are exchanged with one atomic
// rename (renameat2 RENAME_EXCHANGE), so that a crash or SIGKILL at any
// moment leaves the installed folder whole: the old client or the new one,
// never a mix. The old one is then kept as "<folder>.previous" for one
// rollback (an older previous one goes).
//
// Thread rules: one swap per folder at a time; the caller serialises.

#include <filesystem>

#include "base/result.h"

namespace qm::platform {

// The folder a new client is unpacked into before the swap: beside
// `installed`, so that the exchange stays on one file system.
std::filesystem::path staging_dir_for(const std::filesystem::path& installed);
std::filesystem::path previous_dir_for(const std::filesystem::path& installed);

// Exchanges `installed` with `staged` (both folders beside each other) and
// keeps the old client as previous_dir_for(installed). Errors: the
// system's text; on an error before the exchange nothing changed.
Status swap_in_client(const std::filesystem::path& installed, const std::filesystem::path& staged);

// Puts the previous client back (exchanging it with the installed one) and
// keeps the failed one as the previous. Errors: "no previous client" or the
// system's text.
Status roll_back_client(const std::filesystem::path& installed);

}  // namespace qm::platform
