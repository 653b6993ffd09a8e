/*
 * Builds each log line as one string and writes it to standard error: an optional UTC time, the
 * severity word, the text and a newline. log_line drops what the shared settings filter out, while
 * log_fatal goes straight to emit. The settings are a plain global without a lock, so they should
 * be set before other threads log.
 */
#include "core_log.h"
#include "platform/fd_write.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace qm::core {

namespace {

LogSettings g_settings;

// Both tables are indexed by the numeric value of Severity and must keep its order: kWarn is 3 and
// picks "WARN".
constexpr std::array<std::string_view, 7> kWords = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
constexpr std::array<std::string_view, 7> kLowerWords = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 32> text{};
  std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text.data(), n);
}

// A closed pipe leaves nobody to tell.
void write_whole(int fd, std::string_view bytes) { (void)qm::platform::write_all(fd, bytes); }

void emit(Severity severity, std::string_view text) {
  std::string line;
  // The fixed offset is correct because timestamp_now formats with gmtime_r, in UTC.
  if (g_settings.timestamp) line = "+0000 " + timestamp_now() + " ";
  line.append(severity_word(severity));
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  write_whole(STDERR_FILENO, line);
}

}  // namespace

std::string_view severity_word(Severity severity) { return kWords[static_cast<std::size_t>(severity)]; }

bool parse_severity(std::string_view word, Severity& out) {
  for (std::size_t i = 0; i < kLowerWords.size(); ++i) {
    if (kLowerWords[i] == word) {
      out = static_cast<Severity>(i);
      return true;
    }
  }
  return false;
}

void set_log_settings(const LogSettings& settings) { g_settings = settings; }

void log_line(Severity severity, std::string_view text) {
  if (g_settings.disabled || severity < g_settings.level) return;
  emit(severity, text);
}

void log_fatal(std::string_view text) { emit(Severity::kFatal, text); }

}  // namespace qm::core
