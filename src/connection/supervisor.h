#pragma once

// The connection supervisor: one background thread that notices a core that
// ended by itself, decides between an automatic restart and a failed
// connection, runs restarts when they are due, renews the restart budget of
// a connection that stays up, mirrors the TUN service's traffic guard, and
// follows the members the core's groups use while some of them pick their
// member themselves (route_carrier.h).
//
// The decisions are pure functions over a copy of the record, so tests walk
// whole restart schedules with an injected clock; the driver thread only
// carries them out.
//
// Lock rule of the driver: it never waits on the TUN service while holding
// the record's lock. The guard poll copies what it needs, unlocks, asks, locks
// again and applies the answer only when the guard flags did not change in
// between. A round that finds a connect, restart or switch under way
// (record_operation.h) leaves the record alone. A due restart is a connect
// on this thread, the record's operation until its outcome, with the lock
// taken only for each step's change; a disconnect still gets through at
// once, since it raises the interrupt that every wait of the connect polls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/messages.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "connection/recovery.h"
#include "tun_client/tun_service.h"

namespace qm {

namespace host {
class App;
class EventHub;
}

inline constexpr std::chrono::milliseconds kSupervisorRound{500};
inline constexpr std::chrono::seconds kGuardPollInterval{2};

// What one round looks at, copied from the record under its lock.
struct SupervisorView {
  ConnectionState state = ConnectionState::kIdle;
  bool core_present = false;
  bool auto_reconnect = false;
  bool interrupted = false;
  std::optional<MonotonicTime> restart_deadline;
  std::optional<MonotonicTime> last_guard_poll;
};

enum class CoreExitKind { kRunning, kEnded, kQueryFailed };

// The non-blocking exit query of the core present in the record.
struct CoreExitReport {
  CoreExitKind kind = CoreExitKind::kRunning;
  std::string text;  // the exit status text, or the query's error text
};

struct SupervisorActions {
  std::optional<CoreExitReport> core_exit;  // handle the ended core
  bool note_connected = false;              // renew the budget after a stable stretch
  bool poll_guard = false;                  // time for a guard status poll
  bool restart = false;                     // the restart deadline has passed
};

// One round's decisions, in the order the driver carries them out.
SupervisorActions supervisor_step(const SupervisorView& view, const CoreExitReport& exit, MonotonicTime now);

// Whether a round reads the members of the core's groups from its
// controller: while CONNECTED with a core whose configuration has groups
// that pick their member themselves, at once after a start (the pages name
// the member from it), then every kGroupPollInterval.
bool group_poll_due(ConnectionState state, bool core_running, bool follow_groups,
                    std::optional<MonotonicTime> last_group_poll, MonotonicTime now);

// What an ended core means, given the state and auto-reconnect at the time
// the core was taken out of the record.
enum class CoreExitOutcome {
  kExpected,         // IDLE or DISCONNECTING: only the slot is emptied
  kReconnect,        // CONNECTED with auto-reconnect: schedule a restart
  kReconnectFailed,  // RECONNECTING: FAILED with "native.reconnectFailed"
  kCrashed,          // anything else: FAILED with "native.coreCrashed"
};
CoreExitOutcome plan_core_exit(ConnectionState state, bool auto_reconnect);

struct GuardFlags {
  bool armed = false;
  bool blocked = false;
  bool operator==(const GuardFlags&) const = default;
};

struct GuardPollResult {
  GuardFlags flags;
  std::optional<std::string> log_line;  // "log.tunGuardArmFailed" with the protection error
  bool changed = false;                 // one "connection://state" event is due
};

// Folds a status reply (or the failed request) into the guard flags. A
// failure only clears `blocked`; the arm-failure line is logged unless the
// last poll saw protection requested without blocking (it was said then).
GuardPollResult apply_guard_poll(GuardFlags before, const Result<TunResponse>& reply);

// Whether a message says that the TUN service could not be reached or used
// (its key, or the cause a message wraps, as a restart's or the kill
// switch's words do): a failure that only says so is over once the service
// answers our key again.
bool names_tun_service_outage(const Message& message);

// The thread. Hooks are the record operations it carries out; tests give
// their own clock and round length.
struct SupervisorOptions {
  std::chrono::milliseconds round = kSupervisorRound;
  std::function<MonotonicTime()> now = [] { return MonotonicClock::now(); };
};

class ConnectionSupervisor {
 public:
  ConnectionSupervisor(host::EventHub* events, std::shared_ptr<ConnectionRecordLock> record, SupervisorOptions options = {});
  ~ConnectionSupervisor();  // stops and joins
  ConnectionSupervisor(const ConnectionSupervisor&) = delete;
  ConnectionSupervisor& operator=(const ConnectionSupervisor&) = delete;

  // Starts the thread (one round every `round`). Throws std::system_error
  // when no thread can be made.
  void start();
  // Ends the thread after its current round; safe to call twice.
  void stop();
  // One round now, on the caller's thread (tests).
  void run_round();

 private:
  void loop();

  host::EventHub* events_;
  std::shared_ptr<ConnectionRecordLock> record_;
  SupervisorOptions options_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Starts the supervisor for the life of the process (set-up hook). A thread
// that cannot be created is logged and the client runs without restarts.
void spawn_connection_supervisor(host::App& events, std::shared_ptr<ConnectionRecordLock> record);

}  // namespace qm
