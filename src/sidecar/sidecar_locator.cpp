/*
 * Finds a helper program by trying two file names in one directory, which is by default that of
 * the running executable.
 */
#include "sidecar/sidecar_locator.h"

#include <string>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/process.h"

namespace qm {

namespace {

bool is_sidecar_file(const std::filesystem::path& path) {
  // With an error code the query does not throw; a missing file simply counts as no match.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

}  // namespace

Result<std::filesystem::path> locate_sidecar_in(const std::filesystem::path& dir, std::string_view name) {
  for (std::string candidate : {std::string(name), std::string(name) + std::string(kSidecarTargetSuffix)}) {
    std::filesystem::path path = dir / candidate;
    if (is_sidecar_file(path)) return path;
  }
  return fail_with(keys::kSidecarMissing, {{"name", Json(std::string(name))}});
}

Result<std::filesystem::path> locate_sidecar(std::string_view name) {
  ASSIGN_OR_RETURN(std::filesystem::path exe, platform::own_executable());
  // A root path is its own parent, so the second test catches it.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail(keys::kAppDirNotFound);
  return locate_sidecar_in(exe.parent_path(), name);
}

}  // namespace qm
