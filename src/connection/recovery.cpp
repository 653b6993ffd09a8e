/*
 * Counts the restarts of a core that ends by itself and keeps the wish to be connected in a small
 * file. Control alternates between note_connected, which marks when a connected stretch began, and
 * schedule_core_restart, which closes that stretch and turns its length and the attempts so far
 * into a delay or a refusal. Both share the caller's RestartSchedule, which the progress functions
 * only read. The intent functions do not touch the schedule.
 */
#include "connection/recovery.h"

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm {

// Assigning a whole new value also resets any field added to the struct later.
void clear_restart_schedule(RestartSchedule& schedule) { schedule = RestartSchedule{}; }

void note_connected(RestartSchedule& schedule, MonotonicTime now) {
  if (!schedule.connected_since) schedule.connected_since = now;
  // Renewing leaves connected_since alone, so repeated calls in one stretch keep measuring from
  // its first moment.
  if (now - *schedule.connected_since >= kStableUptime) schedule.attempts = 0;
}

RestartDecision schedule_core_restart(RestartSchedule& schedule, MonotonicTime now, std::string_view error) {
  // An end that no note_connected preceded gets an uptime of zero, so it counts against the
  // budget.
  if (!schedule.connected_since) schedule.connected_since = now;
  bool stable = now - *schedule.connected_since >= kStableUptime;
  schedule.connected_since.reset();
  // Uptime is judged here as well, so the budget is renewed even if note_connected was not called
  // again after 120 s: attempts 4 and an uptime of 3 min give count 0, attempt 1 and a delay of 1
  // s.
  std::uint8_t count = stable ? 0 : schedule.attempts;

  RestartDecision decision;
  if (count >= kMaxRestartAttempts) {
    schedule.deadline.reset();
    decision.exhausted = true;
    decision.message = Message(keys::kRecoveryCoreExhausted, {{"error", Json(error)}});
    return decision;
  }
  schedule.attempts = static_cast<std::uint8_t>(count + 1);
  decision.attempt = schedule.attempts;
  // The check above keeps count between 0 and 4, so the shift gives 1 s for the first attempt and
  // 16 s for the fifth.
  decision.delay = std::chrono::seconds(1u << count);
  schedule.deadline = now + decision.delay;
  decision.message = Message(keys::kRecoveryCoreScheduled, {{"attempt", Json(decision.attempt)},
                                                            {"seconds", Json(decision.delay.count())},
                                                            {"error", Json(error)}});
  return decision;
}

std::optional<RestartProgress> restart_progress(ConnectionState state, const RestartSchedule& schedule) {
  bool restarting = state == ConnectionState::kReconnecting || state == ConnectionState::kConnecting;
  // Attempts of 0 mean an ordinary connect, which has no restart to show.
  if (!restarting || schedule.attempts == 0) return std::nullopt;
  return RestartProgress{schedule.attempts, kMaxRestartAttempts};
}

std::optional<RestartProgress> failing_progress(ConnectionState state, const RestartSchedule& schedule) {
  if (state != ConnectionState::kConnected || schedule.attempts < kFailingEnds) return std::nullopt;
  return RestartProgress{schedule.attempts, kMaxRestartAttempts};
}

Message mark_cleanup_blocked(RestartSchedule& schedule, std::string_view error) {
  clear_restart_schedule(schedule);
  return Message(keys::kRecoveryCleanupBlocked, {{"error", Json(error)}});
}

void write_connection_intent(const std::optional<std::filesystem::path>& intent_path, bool connected,
                             LogBuffer& logs, const AtomicFileWriter& write) {
  if (!intent_path) return;
  Status written = write(*intent_path, connected ? "true" : "false", WriteFlush::kReplaceOnly);
  if (!written) {
    // The page's line says why in its words; the path and the system's
    // words go to the log file.
    spdlog::warn("connection intent not written: {}", written.error().describe());
    append_log_line(logs, message_with_values(keys::kRecoveryIntentWriteFailed, {{"error", Json(written.error().text())}}));
  }
}

Result<bool> read_connection_intent(const std::filesystem::path& intent_path) {
  // "true\n" and anything else longer than "true" reads as too large.
  auto bytes = platform::read_regular_file(intent_path, 4);
  // Even the "false" written by write_connection_intent has five bytes, so it arrives below as
  // kTooLarge; a text of four bytes or fewer is settled by this comparison.
  if (bytes) return *bytes == "true";
  switch (bytes.error().failure) {
    case platform::FileReadFailure::kMissing:
    case platform::FileReadFailure::kNotRegular:  // a link or FIFO was never written by us
    case platform::FileReadFailure::kTooLarge:
      return false;
    case platform::FileReadFailure::kSystem:
      break;
  }
  return fail(bytes.error().text, intent_path.string());
}

}  // namespace qm
