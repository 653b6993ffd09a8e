// The freedesktop icon theme lookup: a theme's index.theme lists its
// directories with their sizes; an icon is taken from a directory that
// matches the wanted size, else from the one closest to it; themes are
// searched in order with their parents, "hicolor" last, then the pixmap
// directories.

#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "base/strings.h"
#include "platform/app_icon_linux.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIndexBytes = 1024 * 1024;
constexpr std::size_t kMaxThemes = 16;
constexpr std::string_view kExtensions[] = {".png", ".svg", ".xpm"};

struct ThemeDir {
  std::string name;
  int size = 0;
  int min_size = 0;
  int max_size = 0;
  int threshold = 2;
  int scale = 1;
  enum class Type { kFixed, kScalable, kThreshold } type = Type::kThreshold;

  // A kThreshold directory of size 48 and threshold 2 serves 46 to 50, a kFixed one 48 alone. The
  // bound in to_int keeps these sums within int.
  bool matches(int wanted) const {
    switch (type) {
      case Type::kFixed: return size == wanted;
      case Type::kScalable: return min_size <= wanted && wanted <= max_size;
      case Type::kThreshold: return size - threshold <= wanted && wanted <= size + threshold;
    }
    return false;
  }
  // Ranks the directories when none that matches holds the icon. A kScalable range of 64 to 256 is
  // 16 away from a wanted 48 and 44 away from 300.
  int distance(int wanted) const {
    switch (type) {
      case Type::kFixed: return std::abs(size - wanted);
      case Type::kScalable:
        if (wanted < min_size) return min_size - wanted;
        if (wanted > max_size) return wanted - max_size;
        return 0;
      case Type::kThreshold:
        if (wanted < size - threshold) return min_size - wanted;
        if (wanted > size + threshold) return wanted - max_size;
        return 0;
    }
    return INT_MAX;
  }
};

struct Theme {
  std::vector<ThemeDir> dirs;
  std::vector<std::string> parents;
};

// Takes a whole decimal number from 0 to 100000, else the fallback: "48px", "-1" and an empty or
// missing key all give it. strtol clamps a number too big for long, which then fails the bounds as
// well.
int to_int(const std::string& text, int fallback) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 100'000) return fallback;
  return static_cast<int>(v);
}

// The groups of an index.theme: group name -> key -> value.
std::map<std::string, std::map<std::string, std::string>> ini_groups(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> groups;
  // Points into a map node, which stays put as later groups are added. Null until the first group
  // header, so keys before it are dropped.
  std::map<std::string, std::string>* current = nullptr;
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &groups[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    std::size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;
    (*current)[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return groups;
}

// The theme's index from the first icon directory that has one.
std::optional<Theme> load_theme(const std::string& name, const IconSearch& search) {
  // The name becomes a path component, so names that would step out of the icon directory are
  // refused; parents named by another theme's index pass through here too.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  for (const fs::path& base : search.icon_dirs) {
    std::optional<std::string> text = read_small_file(base / name / "index.theme", kMaxIndexBytes);
    if (!text) continue;
    auto groups = ini_groups(*text);
    // This reference survives the groups[dir_name] lookups below, because inserting into a
    // std::map moves no element.
    auto& head = groups["Icon Theme"];
    Theme theme;
    for (const std::string& parent : split(head["Inherits"], ',')) {
      if (!trim(parent).empty()) theme.parents.emplace_back(trim(parent));
    }
    for (const std::string& raw : split(head["Directories"], ',')) {
      std::string dir_name(trim(raw));
      if (dir_name.empty() || dir_name.find("..") != std::string::npos) continue;
      auto& keys = groups[dir_name];
      ThemeDir dir;
      dir.name = dir_name;
      dir.size = to_int(keys["Size"], 0);
      dir.scale = to_int(keys["Scale"], 1);
      dir.threshold = to_int(keys["Threshold"], 2);
      // MinSize and MaxSize fall back to Size, so Size has to be read first.
      dir.min_size = to_int(keys["MinSize"], dir.size);
      dir.max_size = to_int(keys["MaxSize"], dir.size);
      const std::string& type = keys["Type"];
      dir.type = type == "Fixed" ? ThemeDir::Type::kFixed
                 : type == "Scalable" ? ThemeDir::Type::kScalable
                                      : ThemeDir::Type::kThreshold;
      // Directories without a usable Size, or with a Scale other than 1, are left out here, so the
      // lookup never weighs them.
      if (dir.size > 0 && dir.scale == 1) theme.dirs.push_back(std::move(dir));
    }
    return theme;
  }
  return std::nullopt;
}

std::optional<fs::path> existing_file(const fs::path& stem_dir, std::string_view name) {
  for (std::string_view ext : kExtensions) {
    fs::path candidate = stem_dir / (std::string(name) + std::string(ext));
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The first pass takes the directories that match the size, in index order and each across the
// icon directories, and the first file wins. Only when none holds the icon does the second pass
// look for the nearest size.
std::optional<fs::path> lookup_in_theme(const std::string& theme_name, const Theme& theme, std::string_view icon,
                                        const IconSearch& search, int size) {
  for (const ThemeDir& dir : theme.dirs) {
    if (!dir.matches(size)) continue;
    for (const fs::path& base : search.icon_dirs) {
      if (auto found = existing_file(base / theme_name / dir.name, icon)) return found;
    }
  }
  std::optional<fs::path> closest;
  int best = INT_MAX;
  for (const ThemeDir& dir : theme.dirs) {
    int distance = dir.distance(size);
    // Only a strictly smaller distance replaces a find, so on a tie the directory listed first
    // stays: for 48, Fixed 32 and Fixed 64 are both 16 away. best moves only when a file exists,
    // so a near directory without the icon cannot shut out a farther one that has it.
    if (distance >= best) continue;
    for (const fs::path& base : search.icon_dirs) {
      if (auto found = existing_file(base / theme_name / dir.name, icon)) {
        closest = found;
        best = distance;
        break;
      }
    }
  }
  return closest;
}

}  // namespace

std::optional<fs::path> find_icon_file(std::string_view icon, const IconSearch& search, int size) {
  if (icon.empty()) return std::nullopt;
  // An absolute path is taken as it stands or not at all, with no theme search and no extension
  // added.
  if (icon.front() == '/') {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(icon), ec)) return fs::path(icon);
    return std::nullopt;
  }
  if (icon.find('/') != std::string_view::npos) return std::nullopt;
  // Some entries name the file ("app.png") where a name belongs.
  std::string name(icon);
  for (std::string_view ext : kExtensions) {
    if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  }

  std::vector<std::string> order = search.themes;
  order.push_back("hicolor");
  std::set<std::string> visited;
  // order grows while it is walked, so it is indexed rather than iterated. visited breaks cycles
  // of parents and ends the walk at kMaxThemes names, counting those without an index too.
  for (std::size_t i = 0; i < order.size() && visited.size() < kMaxThemes; ++i) {
    // "hicolor" is everyone's last parent: only its own turn at the end.
    if (order[i] == "hicolor" && i + 1 != order.size()) continue;
    if (!visited.insert(order[i]).second) continue;
    std::optional<Theme> theme = load_theme(order[i], search);
    if (!theme) continue;
    if (auto found = lookup_in_theme(order[i], *theme, name, search, size)) return found;
    // Parents go right after their child, ahead of the remaining themes: {A, B, hicolor} where A
    // inherits C becomes {A, C, B, hicolor}.
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, theme->parents.begin(), theme->parents.end());
  }
  for (const fs::path& dir : search.pixmap_dirs) {
    if (auto found = existing_file(dir, name)) return found;
  }
  return std::nullopt;
}

}  // namespace qm::platform
