#pragma once

// The crash watchdog: a second process of the client's own executable that
// follows the client and, when it ends without having left its normal-exit
// marker, writes a crash log and starts it again with "--velmora-recovered",
// within the restart budget (watchdog_budget.h).
//
//   client start   spawn_watchdog: intent reset to "false", budget emptied
//                  (kept after a recovered start), marker directory created,
//                  watchdog started detached in its own session
//   orderly exit   ExitMarker::mark_normal_exit writes "normal-exit"; the
//                  watchdog sees it, removes the marker directory and ends
//   crash / kill   no marker: budget check, crash log, wait 1, 2 or 4 s,
//                  relaunch, end (the relaunched client starts a new one)
//
// Client and watchdog share only files in the data directory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qm::watchdog {

inline constexpr std::string_view kWatchdogFlag = "--velmora-watchdog";
inline constexpr std::string_view kRecoveredFlag = "--velmora-recovered";
inline constexpr std::string_view kHeadlessFlag = "--headless";

// The watchdog's command line is fixed at four arguments, so the flags the
// relaunched client needs besides "--velmora-recovered" travel in the
// watchdog's environment under this name (space separated; only
// "--headless" is honoured). The relaunched client does not inherit it.
inline constexpr const char* kRelaunchFlagsVariable = "QUENMOOR_RELAUNCH_FLAGS";

// `environment` without kRelaunchFlagsVariable, so no process started from
// it carries flags meant for an earlier relaunch.
std::vector<std::string> without_relaunch_flags(std::vector<std::string> environment);

inline constexpr std::string_view kBudgetSpentText =
    "Client crash recovery stopped: three restarts within ten minutes. Start the app manually after checking the "
    "logs.";

// ---- The watchdog process ----

struct WatchdogArgs {
  std::uint32_t pid = 0;
  std::filesystem::path marker_dir;
  std::filesystem::path data_dir;
};

enum class EntryKind {
  kClient,     // not a watchdog start
  kMalformed,  // a watchdog start whose arguments do not hold: end silently
  kWatchdog,
};

struct EntryParse {
  EntryKind kind = EntryKind::kClient;
  WatchdogArgs args;
};

// `args` is the command line without the program name. A watchdog start has
// exactly four arguments: the flag, the client's pid (decimal u32, an
// optional leading "+"), the marker directory and the data directory, which
// must pass validate_watchdog_args.
EntryParse parse_entry_args(const std::vector<std::string>& args);

// Decimal unsigned 32-bit with an optional leading "+"; nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// Runs the watchdog when `args` (without the program name) ask for it and
// returns the process exit code; empty when the client should start.
std::optional<int> watchdog_entry(const std::vector<std::string>& args);

// What the loop takes from the world; tests replace the clock, the sleep
// and the relaunch.
struct LoopHooks {
  std::function<std::uint64_t()> unix_now;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<Status()> relaunch;
  // After a crash, before the budget: puts the previous client back when
  // the one that crashed was an update on trial. Unset: nothing.
  std::function<void(const std::filesystem::path& data_dir)> roll_back_update;
  std::chrono::milliseconds poll_interval{500};
  // A client that stayed up this long empties the budget once.
  std::chrono::seconds uptime_before_clear{120};
};

LoopHooks default_loop_hooks();

// Follows the client `pid` until it ends or leaves its marker, then acts.
// Errors are the texts the crash log gets after "Client recovery failed: ".
Status watchdog_loop(std::uint32_t pid, const std::filesystem::path& marker_dir,
                     const std::filesystem::path& data_dir, const LoopHooks& hooks);

// Puts the previous client back (exchanging the `installed` folder with the
// one kept beside it) when the new client of an update started its trial
// within the trial window, and says so in the crash log. An update
// installed but not yet started (the old client died before its restart)
// is left alone: its first start is the trial. `now` is unix seconds.
void roll_back_failed_update(const std::filesystem::path& data_dir, const std::filesystem::path& installed,
                             std::uint64_t now);

// Starts this executable as "--velmora-recovered" (plus the relaunch flags
// of this process's environment), detached, with this environment.
Status relaunch_recovered();

// ---- The client side ----

struct WatchdogLaunch {
  std::vector<std::string> args;  // the client's command line, program first
  bool headless = false;          // the relaunched client gets "--headless"
  std::filesystem::path executable;  // empty: this process's executable
  platform::ProcessId client_pid = 0;  // 0: this process
  bool install_crash_hook = true;
};

// What a started watchdog leaves the client.
struct WatchdogLink {
  std::filesystem::path marker_dir;
  bool reconnect_after_crash = false;
};

// Prepares the recovery files and starts the watchdog. Errors are texts for
// the client's log; after a failure no watchdog runs and no crash hook is
// installed.
Result<WatchdogLink> spawn_watchdog(const std::filesystem::path& data_dir, const WatchdogLaunch& launch);

// Makes fatal() and std::terminate write "Client panic at <file>:<line>" to
// the crash log of `data_dir` before the hooks installed earlier run.
void install_crash_log_hook(const std::filesystem::path& data_dir);

// The client's end of its watchdog, registered as managed state: the
// normal-exit marker it leaves, and the reconnect flag a relaunch hands over. It exists
// from the start of the run and is attached once the set-up has started the
// watchdog; an unattached exit marker has nothing to mark.
//
// Thread rules: every member is safe from any thread; marking writes at most
// once.
class ExitMarker {
 public:
  ExitMarker() = default;
  explicit ExitMarker(WatchdogLink link) { attach(std::move(link)); }
  // Marks a normal exit unless an exception is unwinding through the
  // destruction: an end by a failure must look like a crash.
  ~ExitMarker();
  ExitMarker(const ExitMarker&) = delete;
  ExitMarker& operator=(const ExitMarker&) = delete;

  void attach(WatchdogLink link);

  // Writes "true" to "normal-exit" once. A failed write clears the flag
  // again, so a later call retries. No marker directory: success.
  Status mark_normal_exit();

  // True once, for a relaunched client whose connection intent was "true".
  bool take_reconnect_after_crash() { return reconnect_after_crash_.exchange(false); }

  std::optional<std::filesystem::path> marker_dir() const;
  bool normal_exit_marked() const { return normal_exit_marked_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> marker_dir_;
  std::atomic<bool> reconnect_after_crash_{false};
  std::atomic<bool> normal_exit_marked_{false};
};

}  // namespace qm::watchdog
