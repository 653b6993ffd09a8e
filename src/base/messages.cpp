#include "base/messages.h"

#include <cerrno>
#include <map>

#include <fmt/format.h>

namespace qm {

std::string message_with_values(std::string_view key, const MessageValues& values) {
  if (values.empty()) return std::string(key);
  // std::map orders std::string by char_traits<char>, which compares bytes
  // as unsigned: the byte order the front end's readers rely on.
  std::map<std::string_view, const Json*> sorted;
  for (const auto& [name, value] : values) sorted.insert_or_assign(name, &value);

  std::string out;
  out.reserve(128);
  out += "{\"key\":";
  out += dump_json(Json(key));
  out += ",\"values\":{";
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) out += ',';
    first = false;
    out += dump_json(Json(name));
    out += ':';
    out += dump_json(*value);
  }
  out += "}}";
  return out;
}

std::string Error::text() const { return message_with_values(key, values); }

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

std::string io_error_text(int errno_value) { return io_error_text(std::error_code(errno_value, std::system_category())); }

namespace {

// The reasons a failed write and any other failed call share: the disk is
// full or read-only. Nothing for any other reason.
const char* disk_error_key(int errno_value) {
  switch (errno_value) {
    case ENOSPC:
    case EDQUOT:
      return keys::kDiskFull;
    case EROFS:
      return keys::kDiskReadOnly;
    default:
      return nullptr;
  }
}

// The error of `key` with the system's words, after `context`, as the
// detail for the log.
Error errno_error(const char* key, int errno_value, std::string_view context) {
  std::string detail = io_error_text(errno_value);
  if (!context.empty()) detail = fmt::format("{}: {}", context, detail);
  return Error{key, std::move(detail)};
}

}  // namespace

const char* file_write_error_key(int errno_value) {
  if (const char* key = disk_error_key(errno_value)) return key;
  if (errno_value == EACCES || errno_value == EPERM) return keys::kFileAccessDenied;
  return keys::kFileWriteFailed;
}

Error file_write_error(int errno_value, std::string_view context) {
  return errno_error(file_write_error_key(errno_value), errno_value, context);
}

const char* system_error_key(int errno_value, const char* otherwise) {
  if (const char* key = disk_error_key(errno_value)) return key;
  switch (errno_value) {
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
      return keys::kSystemResourcesExhausted;
    default:
      return otherwise;
  }
}

Error system_error(int errno_value, const char* otherwise, std::string_view context) {
  return errno_error(system_error_key(errno_value, otherwise), errno_value, context);
}

std::string exit_code_message(std::uint32_t code) {
  if (code & 0x80000000u) return message_with_values(keys::kExitCode, {{"code", Json(fmt::format("0x{:x}", code))}});
  return message_with_values(keys::kExitCode, {{"code", Json(code)}});
}

std::string exit_signal_message(int signal) {
  return message_with_values(keys::kExitSignal, {{"signal", Json(signal)}});
}

}  // namespace qm
