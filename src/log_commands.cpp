#include "log_commands.h"

#include <memory>
#include <optional>

#include "app_context.h"
#include "atomic_file.h"
#include "external_url.h"
#include "host/args.h"
#include "log_buffer.h"
#include "messages.h"
#include "platform/paths.h"

namespace qm {

namespace {

constexpr const char* kOpenUnsupported = "native.openUnsupported";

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
  if (Status opened = opener.open_url(*url); !opened) return fail(kOpenUnsupported, opened.error().key);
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

std::filesystem::path log_directory_path() { return platform::resolve_app_dirs(kAppIdentifier).data; }

namespace {

// The length of the valid UTF-8 sequence at the start of `bytes`, or the
// negated length of its longest valid prefix (at least 1 byte is skipped), so
// one maximal invalid part becomes one U+FFFD.
std::ptrdiff_t utf8_sequence(std::string_view bytes) {
  auto b = static_cast<unsigned char>(bytes[0]);
  if (b < 0x80) return 1;
  std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= bytes.size()) return -static_cast<std::ptrdiff_t>(k);
    auto c = static_cast<unsigned char>(bytes[k]);
    bool ok = (c & 0xC0) == 0x80;
    // The second byte's range rules out overlong forms, surrogates and
    // values above U+10FFFF.
    if (ok && k == 1) {
      ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c > 0x9F) && !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c > 0x8F);
    }
    if (!ok) return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(len);
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::ptrdiff_t n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out += "\xEF\xBF\xBD";
      n = -n;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qm
