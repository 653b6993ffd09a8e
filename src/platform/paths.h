#pragma once

// Per-application directories. On Linux they follow the XDG base directory
// rules under the application identifier; QUENMOOR_DATA_DIR puts all of
// them under one folder (tests, portable runs).

#include <filesystem>
#include <string>

namespace qm::platform {

struct AppDirs {
  std::filesystem::path data;      // profile, state files, crash logs
  std::filesystem::path settings;  // client settings, LAN identity
  std::filesystem::path logs;      // application log files
  std::filesystem::path cache;     // web view storage and caches
  std::filesystem::path runtime;   // per-user private sockets (0700)
};

// Reads the environment once per call; `identifier` is the application id.
AppDirs resolve_app_dirs(const std::string& identifier);

// The running executable, from /proc/self/exe.
std::filesystem::path current_executable();

}  // namespace qm::platform
