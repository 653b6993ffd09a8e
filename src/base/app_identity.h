#pragma once

// The application's identifier. The data, settings and log folders are named
// after it, so every layer that stores a file needs it; changing it moves
// every user's data out of sight.

namespace qm {

inline constexpr const char* kAppIdentifier = "dev.velmora.client";

}  // namespace qm
