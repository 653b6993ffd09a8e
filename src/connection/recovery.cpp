#include "connection/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm {

void clear_restart_schedule(RestartSchedule& schedule) { schedule = RestartSchedule{}; }

void note_connected(RestartSchedule& schedule, MonotonicTime now) {
  if (!schedule.connected_since) schedule.connected_since = now;
  if (now - *schedule.connected_since >= kStableUptime) schedule.attempts = 0;
}

RestartDecision schedule_core_restart(RestartSchedule& schedule, MonotonicTime now, std::string_view error) {
  if (!schedule.connected_since) schedule.connected_since = now;
  bool stable = now - *schedule.connected_since >= kStableUptime;
  schedule.connected_since.reset();
  std::uint8_t count = stable ? 0 : schedule.attempts;

  RestartDecision decision;
  if (count >= kMaxRestartAttempts) {
    schedule.deadline.reset();
    decision.exhausted = true;
    decision.message = message_with_values("recovery.coreExhausted", {{"error", Json(error)}});
    return decision;
  }
  schedule.attempts = static_cast<std::uint8_t>(count + 1);
  decision.attempt = schedule.attempts;
  decision.delay = std::chrono::seconds(1u << count);
  schedule.deadline = now + decision.delay;
  decision.message = message_with_values("recovery.coreScheduled", {{"attempt", Json(decision.attempt)},
                                                                    {"seconds", Json(decision.delay.count())},
                                                                    {"error", Json(error)}});
  return decision;
}

std::string mark_cleanup_blocked(RestartSchedule& schedule, std::string_view error) {
  clear_restart_schedule(schedule);
  return message_with_values("recovery.cleanupBlocked", {{"error", Json(error)}});
}

void write_connection_intent(const std::optional<std::filesystem::path>& intent_path, bool connected,
                             LogBuffer& logs) {
  if (!intent_path) return;
  Status written = atomic_write_file(*intent_path, connected ? "true" : "false");
  if (!written) {
    append_log_line(logs, message_with_values("recovery.intentWriteFailed", {{"error", Json(written.error().key)}}));
  }
}

Result<bool> read_connection_intent(const std::filesystem::path& intent_path) {
  int fd = ::open(intent_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    int err = errno;
    if (err == ELOOP) return false;  // a link was never written by us
    return fail(io_error_text(err), intent_path.string());
  }
  // One byte more than "true" tells "true" apart from "true\n" and longer.
  Result<std::string> bytes = platform::read_at_most(fd, 5);
  ::close(fd);
  if (!bytes) return fail(bytes.error().key, intent_path.string());
  return *bytes == "true";
}

}  // namespace qm
