/*
 * Keeps a bounded list of time-stamped lines from two origins and trims it as it grows.
 * append_log_line hands a message to spdlog first and then to append, which caps it, stamps it
 * under the lock and drops one line once the bound is passed.
 */
#include "base/log_buffer.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/utf8.h"

namespace qm {

LogBuffer::LogBuffer() : LogBuffer([] { return std::chrono::system_clock::now(); }) {}

LogBuffer::LogBuffer(Clock clock) : clock_(std::move(clock)) {}

void LogBuffer::append(std::string_view message, LogOrigin origin) {
  // Capped before the lock is taken, so copying a long message does not hold up other writers.
  std::string capped = cap_log_message(message);
  auto held = lines_.lock();
  std::string line = format_local_time(clock_());
  line += "  ";
  line += capped;
  held->lines.push_back(Line{std::move(line), origin});
  if (origin == LogOrigin::kSidecar) ++held->sidecar;
  if (held->lines.size() <= kLogBufferLines) return;
  // One more than the buffer holds: exactly one origin is over its share.
  LogOrigin over = held->sidecar > kLogShareLines ? LogOrigin::kSidecar : LogOrigin::kClient;
  // The search cannot miss: of 201 lines, either more than 100 are kSidecar or at least 101 are
  // kClient. With 1 sidecar and 200 client lines, the oldest client line goes even if the sidecar
  // line is older.
  auto oldest = std::find_if(held->lines.begin(), held->lines.end(), [over](const Line& l) { return l.origin == over; });
  // Must come before the erase, which invalidates the iterator.
  if (oldest->origin == LogOrigin::kSidecar) --held->sidecar;
  held->lines.erase(oldest);
}

std::vector<std::string> LogBuffer::lines() const {
  auto held = lines_.lock();
  std::vector<std::string> texts;
  texts.reserve(held->lines.size());
  for (const Line& line : held->lines) texts.push_back(line.text);
  return texts;
}

void append_log_line(LogBuffer& buffer, std::string_view message, LogOrigin origin) {
  if (spdlog::should_log(spdlog::level::info)) {
    if (message.size() <= kMaxLogMessageBytes) {
      // Passed as an argument, so braces in the message are not read as format fields.
      spdlog::info("{}", message);
    } else {
      spdlog::info("{}", cap_log_message(message));
    }
  }
  buffer.append(message, origin);
}

std::string cap_log_message(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  // The cut never splits a character.
  std::string_view kept = utf8_prefix(message, kMaxLogMessageBytes);
  // For 80,001 bytes cut to 65,535, the mark reports 14,466.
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
