#pragma once

// Per-application directories. On Linux they follow the XDG base directory
// rules under the application identifier; QUENMOOR_DATA_DIR puts all of
// them under one folder (tests, portable runs).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct AppDirs {
  std::filesystem::path data;      // profile, state files, crash logs
  std::filesystem::path settings;  // client settings, LAN identity
  std::filesystem::path logs;      // application log files
  std::filesystem::path cache;     // web view storage and caches
  std::filesystem::path runtime;   // per-user private sockets (0700)
};

// The user's XDG base folders: each variable when it holds an absolute path
// (the rules call relative values invalid), else its default below HOME
// ("/tmp" standing in when HOME is unset). Reads the environment per call.
struct XdgBaseDirs {
  std::filesystem::path data_home;    // XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // XDG_CONFIG_HOME or ~/.config
  std::filesystem::path state_home;   // XDG_STATE_HOME or ~/.local/state
  std::filesystem::path cache_home;   // XDG_CACHE_HOME or ~/.cache
};
XdgBaseDirs xdg_base_dirs();

// Reads the environment once per call; `identifier` is the application id.
AppDirs resolve_app_dirs(const std::string& identifier);

// The private folder of the run's sockets and address file:
// $XDG_RUNTIME_DIR/<identifier> when that variable is absolute, else
// <cache home>/<identifier>/runtime (see XdgBaseDirs). The caller makes it
// and checks it is private (ensure_private_dir).
std::filesystem::path runtime_dir(const std::string& identifier);

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the environment, else
// from "user-dirs.dirs" in the XDG configuration folder, else ~/Downloads;
// only a folder that exists counts. Nothing when none does.
std::optional<std::filesystem::path> user_downloads_dir();

// The XDG_DOWNLOAD_DIR value of a "user-dirs.dirs" text, with "$HOME"
// expanded to `home`; nothing when the line is missing or not absolute.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// The user's home folder: HOME when it is absolute, else the password
// database's entry, else /tmp.
std::filesystem::path home_dir();

// The running executable, from /proc/self/exe.
std::filesystem::path current_executable();

// The executable's path as read at the first call (main makes it early):
// once an update swapped the client's folder, /proc/self/exe names the old
// client where it was kept, while this still names where the client is
// installed. Without the " (deleted)" the kernel adds for a replaced file.
std::filesystem::path launched_executable();

}  // namespace qm::platform
