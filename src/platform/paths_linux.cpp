/*
 * Works out the application's directories, the user's home and Downloads folders and the path of
 * the running program from the environment, the password database, the XDG user-dirs file and
 * /proc. The lookups are chains of fallbacks: a value that is unset, relative or unreadable gives
 * way to the next source instead of raising an error. home_dir lies at the bottom of most chains.
 * Nothing here creates a folder, and only the launched path is remembered between calls.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (value && *value == '/') return value;
  return fallback;
}

std::filesystem::path home() { return home_dir(); }

}  // namespace

std::filesystem::path runtime_dir(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / identifier;
  // A fixed name in a folder every user may write to (/tmp) could be taken
  // first by anyone, and the client would then never start: the fallback
  // lies in the user's own cache folder, where nobody else can create it.
  return xdg_base_dirs().cache_home / identifier / "runtime";
}

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are checked. The
  // strings of the entry live in buffer; the return copies pw_dir into a path before buffer is
  // gone.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/tmp";
}

XdgBaseDirs xdg_base_dirs() {
  std::filesystem::path user = home();
  return {env_dir("XDG_DATA_HOME", user / ".local/share"), env_dir("XDG_CONFIG_HOME", user / ".config"),
          env_dir("XDG_STATE_HOME", user / ".local/state"), env_dir("XDG_CACHE_HOME", user / ".cache")};
}

AppDirs resolve_app_dirs(const std::string& identifier) {
  AppDirs dirs;
  // Set before the override is looked at, so QUENMOOR_DATA_DIR does not move the runtime folder.
  dirs.runtime = runtime_dir(identifier);
  if (const char* root = std::getenv("QUENMOOR_DATA_DIR"); root && *root) {
    // A relative value is taken from the current directory now, so a later change of directory
    // does not shift the folders. Data and settings share the base itself; only logs and cache get
    // their own subfolders.
    std::filesystem::path base = std::filesystem::absolute(root);
    dirs.data = base;
    dirs.settings = base;
    dirs.logs = base / "logs";
    dirs.cache = base / "cache";
    return dirs;
  }
  XdgBaseDirs xdg = xdg_base_dirs();
  dirs.data = xdg.data_home / identifier;
  dirs.settings = xdg.config_home / identifier;
  dirs.logs = xdg.state_home / identifier / "logs";
  dirs.cache = xdg.cache_home / identifier;
  return dirs;
}

std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  // The first line with the key decides: if its value is malformed the result is nothing, and
  // later lines are not tried. A commented line starts with "#" and so never matches.
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = trim(raw);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // The size check matters for a lone quote, which is both front and back; without it size() - 2
    // would wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // The file's own rule: a path is "$HOME/..." or absolute.
    if (value == "$HOME") return home;
    // Six characters are "$HOME/", so "$HOME/Files/In" with home /home/u gives /home/u/Files/In.
    if (value.starts_with("$HOME/")) return home / std::string(value.substr(6));
    if (value.starts_with("/")) return std::filesystem::path(std::string(value));
    return std::nullopt;
  }
  return std::nullopt;
}

// Each candidate has to be an existing directory. One that is not, even if set explicitly, passes
// the search on to the next source.
std::optional<std::filesystem::path> user_downloads_dir() {
  auto existing = [](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
    return std::nullopt;
  };
  if (const char* value = std::getenv("XDG_DOWNLOAD_DIR"); value && *value == '/') {
    if (auto dir = existing(value)) return dir;
  }
  std::filesystem::path file = xdg_base_dirs().config_home / "user-dirs.dirs";
  {
    // The file is a few hundred bytes; anything past 64 KiB is not ours.
    if (auto text = read_regular_file(file, 64 * 1024, FinalLink::kFollow)) {
      if (auto dir = download_dir_from_user_dirs(*text, home())) {
        if (auto found = existing(*dir)) return found;
      }
    }
  }
  return existing(home() / "Downloads");
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path launched_executable() {
  // The lambda runs once, even when threads make the first call together. If the link could not be
  // read then, the empty path is what every later call returns too.
  static const std::filesystem::path launched = [] {
    std::string path = current_executable().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return std::filesystem::path(path);
  }();
  return launched;
}

}  // namespace qm::platform
