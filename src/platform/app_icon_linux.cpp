/*
 * Turns the path of a program into the PNG bytes of its desktop icon. One call gathers the places
 * to search from the environment and the desktop's settings, finds the icon value of the matching
 * desktop entry, resolves it to a file, and draws that file centred on a transparent square. A
 * step that finds nothing ends the call with nothing. The search is built afresh for each call and
 * passed from step to step.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "base/strings.h"
#include "platform/app_icon.h"
#include "platform/app_icon_linux.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

// Icons are small; anything larger is not decoded at all.
constexpr std::uintmax_t kMaxIconFileBytes = 8 * 1024 * 1024;

// Each PixbufPtr owns one reference. The loading, alpha and canvas calls below all return new
// references, so each result is released on its own.
struct PixbufUnref {
  void operator()(GdkPixbuf* p) const {
    if (p) g_object_unref(p);
  }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A variable that is set but empty counts as unset, so the fallback applies to it too.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

// Keeps the order of the list, which is its precedence: "/a:b:/c" gives /a, then /c.
std::vector<fs::path> env_paths(const char* name, const std::string& fallback) {
  std::vector<fs::path> out;
  for (const std::string& part : split(env_or(name, fallback), ':')) {
    // Relative entries are invalid by the base directory rules.
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
  }
  return out;
}

// The desktop's icon theme, when its settings schema is installed.
std::optional<std::string> desktop_icon_theme() {
  // The default source is borrowed and not released here; the schema looked up from it is a new
  // reference and is.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  // GLib aborts the process when a missing key is read, so the key is checked first.
  bool has_key = g_settings_schema_has_key(schema, "icon-theme");
  std::optional<std::string> theme;
  if (has_key) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* name = g_settings_get_string(settings, "icon-theme");
    if (name && *name) theme = name;
    g_free(name);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return theme;
}

class DesktopIconSource final : public AppIconSource {
 public:
  std::optional<std::string> icon_png(const fs::path& executable) override {
    IconSearch search = icon_search_from_environment();
    std::optional<std::string> icon = desktop_icon_name(executable, search);
    if (!icon) return std::nullopt;
    std::optional<fs::path> file = find_icon_file(*icon, search);
    if (!file) return std::nullopt;
    return render_icon_png(*file);
  }
};

}  // namespace

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  auto bytes = read_regular_file(path, limit, FinalLink::kFollow);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

IconSearch icon_search_from_environment() {
  IconSearch search;
  std::string home = env_or("HOME", "");
  // The user's own data directory goes first, so its entries and icons come before the system's.
  search.data_dirs = {xdg_base_dirs().data_home};
  for (fs::path& dir : env_paths("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) search.data_dirs.push_back(dir);
  if (!home.empty()) search.icon_dirs.push_back(fs::path(home) / ".icons");
  for (const fs::path& dir : search.data_dirs) {
    search.icon_dirs.push_back(dir / "icons");
    search.pixmap_dirs.push_back(dir / "pixmaps");
  }
  // Only the theme the desktop names is added; without one the list stays empty.
  if (std::optional<std::string> theme = desktop_icon_theme()) search.themes.push_back(*theme);
  search.path_dirs = env_paths("PATH", "/usr/local/bin:/usr/bin:/bin");
  return search;
}

std::optional<std::string> render_icon_png(const fs::path& file, int size) {
  std::error_code ec;
  std::uintmax_t bytes = fs::file_size(file, ec);
  // Checked before decoding: a missing file sets ec, and a file of exactly 8 MiB still passes.
  if (ec || bytes > kMaxIconFileBytes || !fs::is_regular_file(file, ec)) return std::nullopt;
  GError* error = nullptr;
  // TRUE keeps the proportions: for size 64, a 128x64 picture becomes 64x32 and a 48x48 one grows
  // to 64x64.
  PixbufPtr loaded(gdk_pixbuf_new_from_file_at_scale(file.c_str(), size, size, TRUE, &error));
  if (error) g_error_free(error);
  if (!loaded) return std::nullopt;
  // Every answer is RGBA, whatever the file had.
  PixbufPtr rgba(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  PixbufPtr canvas(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  if (!rgba || !canvas) return std::nullopt;
  // A new pixbuf's memory is not cleared; zero makes each pixel transparent.
  gdk_pixbuf_fill(canvas.get(), 0);
  int w = std::min(gdk_pixbuf_get_width(rgba.get()), size);
  int h = std::min(gdk_pixbuf_get_height(rgba.get()), size);
  // Centres the picture: 64x32 on a 64x64 canvas lands at x 0, y 16.
  gdk_pixbuf_copy_area(rgba.get(), 0, 0, w, h, canvas.get(), (size - w) / 2, (size - h) / 2);
  gchar* buffer = nullptr;
  gsize length = 0;
  // error is still null here, as GLib requires, because a failed load has already returned.
  if (!gdk_pixbuf_save_to_buffer(canvas.get(), &buffer, &length, "png", &error, nullptr)) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

std::unique_ptr<AppIconSource> make_app_icon_source() { return std::make_unique<DesktopIconSource>(); }

}  // namespace qm::platform
