#pragma once

// The icon the desktop shows for a program, rendered as the bytes of a
// 64x64 RGBA PNG (colour type 6, 8 bits, not interlaced).
//
// Linux: the desktop entry (".desktop" file under the XDG data
// directories) whose Exec or TryExec names the program, its Icon resolved
// through the freedesktop icon theme (the desktop's theme, its parents,
// "hicolor", then "pixmaps") or taken as an absolute file, decoded (PNG,
// SVG, XPM) and scaled with gdk-pixbuf. No GTK, no display: the headless
// client uses it too. Every input is bounded: entry files, theme index
// files and icon files are read only up to a size limit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

class AppIconSource {
 public:
  virtual ~AppIconSource() = default;
  // `executable`: an absolute path of an existing file. Nothing when the
  // desktop knows no icon for it, or the icon cannot be read or drawn.
  // Blocks on file reads: run it on the blocking pool. Safe to call from
  // several threads at once.
  virtual std::optional<std::string> icon_png(const std::filesystem::path& executable) = 0;
};

// Reads the XDG variables and the desktop's icon theme at each call, so a
// theme change needs no restart.
std::unique_ptr<AppIconSource> make_app_icon_source();

}  // namespace qm::platform
