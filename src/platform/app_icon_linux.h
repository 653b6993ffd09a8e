#pragma once

// The steps of the Linux application icon lookup, for tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

inline constexpr int kAppIconSize = 64;

// Where to look: data directories in order of precedence
// ($XDG_DATA_HOME, then $XDG_DATA_DIRS), icon base directories
// (~/.icons, <data>/icons, then /usr/share/pixmaps-style "pixmaps" dirs
// last), icon themes in order (the desktop's, its parents, "hicolor"), and
// the PATH directories that resolve a bare Exec name.
struct IconSearch {
  std::vector<std::filesystem::path> data_dirs;
  std::vector<std::filesystem::path> icon_dirs;
  std::vector<std::filesystem::path> pixmap_dirs;
  std::vector<std::string> themes;
  std::vector<std::filesystem::path> path_dirs;
};

// From the environment, and the theme named by the desktop's settings when
// it has one.
IconSearch icon_search_from_environment();

// The program an Exec (or TryExec) value starts: its first word, quotes and
// escapes undone, after an "env" wrapper and its VAR=value words.
std::optional<std::string> exec_program(std::string_view exec);

// The Icon value of the first application entry (by precedence of the data
// directories, a desktop file id shadowing later ones) that is not hidden
// and whose Exec or TryExec program is `executable` (both resolved through
// links; a bare name through the PATH directories).
std::optional<std::string> desktop_icon_name(const std::filesystem::path& executable, const IconSearch& search);

// The file of an icon: an absolute Icon value as it is; otherwise the theme
// lookup of the freedesktop icon theme rules for `size` (an exact size
// first, else the closest), then the pixmap directories. PNG, SVG and XPM.
std::optional<std::filesystem::path> find_icon_file(std::string_view icon, const IconSearch& search,
                                                    int size = kAppIconSize);

// A regular file read whole when it has at most `limit` bytes; nothing when
// it is not a regular file, cannot be read or is larger. A FIFO or device
// is never waited on.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// The image at `file` scaled to fit `size` x `size`, centred on a
// transparent square, as PNG bytes.
std::optional<std::string> render_icon_png(const std::filesystem::path& file, int size = kAppIconSize);

}  // namespace qm::platform
