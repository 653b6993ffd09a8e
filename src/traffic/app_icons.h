#pragma once

// `application_icon`: the icon of a program that has connections, as the
// bytes of a 64x64 RGBA PNG. Only a path that the connections monitor
// holds as some connection's process path (active or recently closed) is
// ever looked at; any other answers null without touching the file system.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/app_icon.h"
#include "traffic/connections_monitor.h"

namespace qm::traffic {

// The process path of the first connection, active ones first, then the
// closed ones from the most recent, whose path equals `app` byte for byte.
std::optional<std::string> find_process_path(const MonitorData& monitor, std::string_view app);

// The path without a trailing " (annotation)": cut at the last " (" when the
// path ends with ")" and the part after it holds no "/" or "\".
std::string strip_process_annotation(std::string_view path);

// PNG bytes as a JSON array of numbers, or null: for an unknown path, a path
// that is not an absolute path of an existing regular file, or a program
// the desktop knows no icon for. Errors: "native.connectionsListFailed"
// when the monitor's lock is poisoned.
Result<Json> application_icon_blocking(ConnectionsMonitor& monitor, platform::AppIconSource& icons,
                                       const std::string& app);

}  // namespace qm::traffic
