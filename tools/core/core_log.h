#pragma once

// Log lines of the stand-in core. Every line names its severity in capitals
// ("INFO", "WARN", ...) because the client scans for those words. Lines go to
// standard error, written whole with one write() so lines of the proxy and of
// the output bursts never interleave inside a line.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qm::core {

enum class Severity { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

std::string_view severity_word(Severity severity);
// "trace", "debug", "info", "warn", "error", "fatal", "panic"; nothing for other words.
bool parse_severity(std::string_view word, Severity& out);

struct LogSettings {
  bool disabled = false;
  Severity level = Severity::kInfo;
  bool timestamp = true;
};

// Process-wide settings; set once by the run mode after the configuration
// has been read. Until then every line at INFO or above is written.
void set_log_settings(const LogSettings& settings);

void log_line(Severity severity, std::string_view text);

// FATAL goes out whatever the settings say: a refusing core must explain itself.
void log_fatal(std::string_view text);

template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  log_line(Severity::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  log_line(Severity::kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  log_line(Severity::kError, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  log_line(Severity::kDebug, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qm::core
