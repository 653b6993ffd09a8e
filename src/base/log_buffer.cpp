#include "base/log_buffer.h"

#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/utf8.h"

namespace qm {

LogBuffer::LogBuffer() : LogBuffer([] { return std::chrono::system_clock::now(); }) {}

LogBuffer::LogBuffer(Clock clock) : clock_(std::move(clock)) {}

void LogBuffer::append(std::string_view message) {
  std::string capped = cap_log_message(message);
  auto lines = lines_.lock();
  std::string line = format_local_time(clock_());
  line += "  ";
  line += capped;
  lines->push_back(std::move(line));
  while (lines->size() > kLogBufferLines) lines->pop_front();
}

std::vector<std::string> LogBuffer::lines() const {
  auto lines = lines_.lock();
  return std::vector<std::string>(lines->begin(), lines->end());
}

void append_log_line(LogBuffer& buffer, std::string_view message) {
  if (spdlog::should_log(spdlog::level::info)) {
    if (message.size() <= kMaxLogMessageBytes) {
      spdlog::info("{}", message);
    } else {
      spdlog::info("{}", cap_log_message(message));
    }
  }
  buffer.append(message);
}

std::string cap_log_message(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  // The cut never splits a character.
  std::string_view kept = utf8_prefix(message, kMaxLogMessageBytes);
  return fmt::format("{} [… {} bytes truncated]", kept, message.size() - kept.size());
}

std::string format_local_time(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace qm
