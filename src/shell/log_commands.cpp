#include "shell/log_commands.h"

#include <memory>
#include <optional>

#include "base/log_buffer.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "host/args.h"
#include "net/external_url.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "shell/app_context.h"

namespace qm {

namespace {

constexpr const char* kOpenUnsupported = keys::kOpenUnsupported;

}  // namespace

Result<Json> read_logs(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LogBuffer> logs, host::state<LogBuffer>(call, "core"));
  Json lines = Json::array();
  for (std::string& line : logs->lines()) lines.push_back(std::move(line));
  return lines;
}

Status open_external_url(platform::Opener& opener, std::string_view text) {
  std::optional<std::string> url = normalize_external_url(text);
  if (!url) return fail(kOpenUnsupported);
  if (Status opened = opener.open_url(*url); !opened) return fail(kOpenUnsupported, opened.error().text());
  return {};
}

Result<Json> open_external(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string url, host::arg<std::string>(call, "url"));
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Opener> opener, host::state<platform::Opener>(call, "opener"));
  RETURN_IF_ERROR(open_external_url(*opener, url));
  return Json(nullptr);
}

Status open_directory(platform::Opener& opener, const std::filesystem::path& dir) {
  RETURN_IF_ERROR(create_private_directories(dir));
  // The opener gets the path's own bytes: a lossy text could name another
  // folder, or none.
  return opener.open_path(dir);
}

Result<Json> open_log_directory(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Opener> opener, host::state<platform::Opener>(call, "opener"));
  RETURN_IF_ERROR(open_directory(*opener, log_directory_path()));
  return Json(nullptr);
}

Result<Json> log_directory(host::Invoke&) { return Json(lossy_utf8(log_directory_path().string())); }

// The logging component is given the same resolver's folder (app_run.cpp), so
// what the page shows and opens is where the files are.
std::filesystem::path log_directory_path() { return platform::resolve_app_dirs(kAppIdentifier).logs; }

}  // namespace qm
