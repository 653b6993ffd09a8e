#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace qm::platform {

namespace {

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (value && *value == '/') return value;
  return fallback;
}

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}

}  // namespace

AppDirs resolve_app_dirs(const std::string& identifier) {
  AppDirs dirs;
  std::filesystem::path runtime_base =
      env_dir("XDG_RUNTIME_DIR", std::filesystem::path("/tmp") / ("quenmoor-" + std::to_string(getuid())));
  dirs.runtime = runtime_base / identifier;
  if (const char* root = std::getenv("QUENMOOR_DATA_DIR"); root && *root) {
    std::filesystem::path base = std::filesystem::absolute(root);
    dirs.data = base;
    dirs.settings = base;
    dirs.logs = base / "logs";
    dirs.cache = base / "cache";
    return dirs;
  }
  dirs.data = env_dir("XDG_DATA_HOME", home() / ".local/share") / identifier;
  dirs.settings = env_dir("XDG_CONFIG_HOME", home() / ".config") / identifier;
  dirs.logs = env_dir("XDG_STATE_HOME", home() / ".local/state") / identifier / "logs";
  dirs.cache = env_dir("XDG_CACHE_HOME", home() / ".cache") / identifier;
  return dirs;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace qm::platform
