#pragma once

// Where the sidecar programs are: beside our own executable, under their
// plain name or the target-suffixed one a packager may have used. Keeps no
// state.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qm {

inline constexpr std::string_view kCoreSidecarName = "velmora-core";
inline constexpr std::string_view kConverterName = "sing-box-sub";
inline constexpr std::string_view kTunServiceSidecarName = "velmora-tun-service";
// The second name a sidecar may have beside the client.
inline constexpr std::string_view kSidecarTargetSuffix = "-x86_64-unknown-linux-gnu";

// The sidecar `name` in `dir`: "<name>", then "<name>-x86_64-unknown-linux-gnu";
// the first that is a regular file (links followed) wins. Errors: the
// message "native.sidecarMissing" {name}.
Result<std::filesystem::path> locate_sidecar_in(const std::filesystem::path& dir, std::string_view name);

// The same beside the running executable. Errors: the system's text when
// our own path cannot be read, "native.appDirNotFound" when it has no parent.
Result<std::filesystem::path> locate_sidecar(std::string_view name);

}  // namespace qm
