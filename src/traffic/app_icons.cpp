/*
 * Turns an application path from the connections monitor into its icon's PNG bytes as a JSON
 * array. The path must match a listed connection; an unlisted one, or one without an icon, gives
 * JSON null rather than an error.
 */
#include "traffic/app_icons.h"

#include <filesystem>
#include <system_error>

#include "base/message_keys.h"

namespace qm::traffic {

std::optional<std::string> find_process_path(const MonitorData& monitor, std::string_view app) {
  for (const Connection& c : monitor.active) {
    if (c.metadata.process_path == app) return c.metadata.process_path;
  }
  for (const Connection& c : monitor.closed) {
    if (c.metadata.process_path == app) return c.metadata.process_path;
  }
  return std::nullopt;
}

// "/usr/bin/foo (bar)" becomes "/usr/bin/foo".
std::string strip_process_annotation(std::string_view path) {
  std::size_t open = path.rfind(" (");
  if (open == std::string_view::npos || !path.ends_with(')')) return std::string(path);
  std::string_view annotation = path.substr(open + 2);
  // A separator inside means the bracket belongs to a directory name: "/opt/x (1)/run(2)" stays
  // whole.
  if (annotation.find_first_of("/\\") != std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, open));
}

Result<Json> application_icon_blocking(ConnectionsMonitor& monitor, platform::AppIconSource& icons,
                                       const std::string& app) {
  // A copy, so the lock is released before the file and icon work.
  std::optional<std::string> held;
  {
    auto locked = monitor.data.lock();
    if (locked.poisoned()) return fail(keys::kConnectionsListFailed, "connections monitor lock poisoned");
    held = find_process_path(*locked, app);
  }
  if (!held) return Json(nullptr);
  std::filesystem::path path(strip_process_annotation(*held));
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) return Json(nullptr);
  std::optional<std::string> png = icons.icon_png(path);
  if (!png) return Json(nullptr);
  Json bytes = Json::array();
  // Unsigned, so byte 0x89 becomes 137 and not a negative number.
  for (unsigned char b : *png) bytes.push_back(b);
  return bytes;
}

}  // namespace qm::traffic
