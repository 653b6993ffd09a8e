#pragma once

// Start at login. On Linux that is an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/<id>.desktop" (~/.config when the variable is
// unset or not absolute), which every desktop following the XDG autostart
// rules starts at login. The entry's command starts the client minimised to
// the tray.
//
// Thread rules: no state besides the paths; safe from any thread. Two
// callers racing on enable and disable end with whichever ran last.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::platform {

// The command-line flag the entry starts the client with.
inline constexpr std::string_view kStartMinimizedFlag = "--minimized";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether an entry of ours exists and the desktop would start it: it
  // loads as a desktop entry (Type=Application, a UTF-8 Exec
  // that splits into words) and is not switched off ("Hidden=true" or
  // "X-GNOME-Autostart-enabled=false").
  virtual Result<bool> is_enabled() = 0;
  // Writes the entry through the atomic writer. Errors: the writer's.
  virtual Status enable() = 0;
  // Removes the entry; a missing one is success.
  virtual Status disable() = 0;
};

struct AutostartEntry {
  std::string id;                   // file name without ".desktop"
  std::string name;                 // Name=
  std::filesystem::path executable; // absolute
  std::vector<std::string> args;    // after the executable
};

// The entry's text. Errors: "native.autostartPathNotText" {path} for an
// executable path that is not UTF-8; "native.autostartFailed" for another
// value that no desktop entry can carry (a control character, a relative
// executable).
Result<std::string> autostart_entry_text(const AutostartEntry& entry);

// "$XDG_CONFIG_HOME/autostart" or "$HOME/.config/autostart", read now.
std::filesystem::path autostart_dir();

// The XDG entry for `entry` in `dir`.
std::unique_ptr<Autostart> make_xdg_autostart(AutostartEntry entry, std::filesystem::path dir);

}  // namespace qm::platform
