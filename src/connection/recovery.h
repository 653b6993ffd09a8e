#pragma once

// Recovery bookkeeping of the connection: the schedule that decides whether
// and when a proxy core that ended by itself is started again, and the
// connection intent file that tells a client relaunched after a crash
// whether the user wanted to be connected.
//
// The schedule functions are pure: they change only the RestartSchedule they
// are given and take the time as an argument, so tests drive them with a
// fake clock. They belong to the record and run under the record's lock; the
// record-level caller applies the state transitions, clears auto-reconnect,
// writes the intent and logs the returned message as each function says.
//
// Restart policy: an unbroken run of unexpected ends is restarted after 1, 2,
// 4, 8 and 16 s (attempts 1 to 5); the sixth end gives up. A connection that
// stayed up for 120 s or more renews the budget.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_buffer.h"
#include "base/messages.h"
#include "base/result.h"
#include "connection/connection_state.h"
#include "platform/atomic_file.h"

namespace qm {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

inline constexpr std::uint8_t kMaxRestartAttempts = 5;
inline constexpr std::chrono::seconds kStableUptime{120};
inline constexpr const char* kConnectionIntentFile = "connection-intent.json";

struct RestartSchedule {
  std::optional<MonotonicTime> deadline;         // next automatic restart; unset = none due
  std::optional<MonotonicTime> connected_since;  // start of the current connected stretch
  std::uint8_t attempts = 0;                     // restarts since the budget was renewed, 0 to 5
};

// Deadline and connected-since unset, attempts 0. For a connect that starts,
// a disconnect and a mode switch.
void clear_restart_schedule(RestartSchedule& schedule);

// The connection is up at `now`: the first call of a stretch records its
// start; once it has lasted 120 s (119.9 s is not enough) attempts go to 0.
void note_connected(RestartSchedule& schedule, MonotonicTime now);

struct RestartDecision {
  bool exhausted = false;          // true: give up, nothing is scheduled
  std::uint8_t attempt = 0;        // 1 to 5 when scheduled
  std::chrono::seconds delay{0};   // 1, 2, 4, 8 or 16 s when scheduled
  // The record's new message, to be logged as well:
  //   {"key":"recovery.coreScheduled","values":{"attempt":n,"error":"…","seconds":s}}
  //   {"key":"recovery.coreExhausted","values":{"error":"…"}}
  Message message;
};

// The core ended unexpectedly at `now` with `error` (a status or error text).
// Scheduled: the caller moves the state to RECONNECTING (fail, then retry,
// unless it is there already). Exhausted: the deadline is cleared and the
// caller applies fail, clears auto-reconnect, writes the intent false and
// blocks the guard. The attempt count is not reset by giving up.
RestartDecision schedule_core_restart(RestartSchedule& schedule, MonotonicTime now, std::string_view error);

// While a restart is due (RECONNECTING) or its connect runs (CONNECTING,
// which a page's own connect never reaches with attempts left from before:
// it clears the schedule first), the attempt the schedule counts; none
// otherwise, also once the restarted core serves (CONNECTED), whose
// attempts stay counted until the budget is renewed.
std::optional<RestartProgress> restart_progress(ConnectionState state, const RestartSchedule& schedule);

// From the second unexpected end in a row on, the core keeps failing: one
// end after a long stable run is a hiccup, two within the budget's window
// are a loop the pages name as such.
inline constexpr std::uint8_t kFailingEnds = 2;

// While a restarted core serves (CONNECTED) after at least kFailingEnds
// ends in a row without a stable run between: how many restarts of how
// many the schedule has used. None otherwise, also once the run lasted
// kStableUptime and the budget was renewed.
std::optional<RestartProgress> failing_progress(ConnectionState state, const RestartSchedule& schedule);

// Stopping the core or restoring the system proxy failed after the core
// ended, so restarting must stop: clears the schedule and returns the
// message {"key":"recovery.cleanupBlocked","values":{"error":…}}. The caller
// clears auto-reconnect, writes the intent false, moves CONNECTED through
// RECONNECTING to FAILED, logs the message and blocks the guard.
Message mark_cleanup_blocked(RestartSchedule& schedule, std::string_view error);

// Writes "true" or "false" (no line end, no quotes) to `intent_path` with
// `write`, the atomic writer (mode 0600), not flushed: the intent is read
// only by a relaunch after this process died, whose written pages the
// kernel keeps; a start after a reboot is the user's, which never reads it
// and writes "false" first. An unset path (before the set-up hook ran)
// does nothing. A failed write is appended to `logs` as
// {"key":"recovery.intentWriteFailed","values":{"error":…}} and otherwise
// ignored: the caller is not told. Blocks on file I/O.
void write_connection_intent(const std::optional<std::filesystem::path>& intent_path, bool connected,
                             LogBuffer& logs, const AtomicFileWriter& write);

// True only when the file holds exactly the four bytes "true"; a missing
// file, "false", "true\n" or anything else is false. The file is opened
// without following links. An error only for a file that exists and cannot
// be read (its io_error_text).
Result<bool> read_connection_intent(const std::filesystem::path& intent_path);

}  // namespace qm
