/*
 * Turns a process into a watchdog when its command line asks for it, follows one client to its end
 * and starts the client again after a crash. watchdog_entry parses the arguments, runs
 * watchdog_loop with the default hooks and maps the result to an exit code. The loop waits in
 * follow_client, then clears the marker, offers a rollback, charges the restart budget, sleeps and
 * relaunches, in that order. The count of restarts lives in the budget file, because each watchdog
 * handles one client and then ends.
 */
#include "shell/watchdog.h"

#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "updates/update_trial.h"
#include "platform/client_swap.h"
#include "platform/paths.h"
#include "shell/watchdog_budget.h"
#include "shell/watchdog_files.h"

namespace qm::watchdog {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidArgs = "invalid watchdog arguments";

// A clock set before 1970 gives 0; a plain cast would wrap the negative count to a huge time and
// make every stored restart look expired.
std::uint64_t system_unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string relaunch_flags_prefix() { return std::string(kRelaunchFlagsVariable) + "="; }

// The environment variable's flags that a relaunched client may get.
std::vector<std::string> relaunch_flags(const std::vector<std::string>& environment) {
  std::string prefix = relaunch_flags_prefix();
  std::vector<std::string> flags;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(prefix)) continue;
    for (const std::string& flag : split(entry.substr(prefix.size()), ' ')) {
      // Works as an allow list: "--headless --other" yields just "--headless", so the variable
      // cannot hand the client further options.
      if (flag == kHeadlessFlag) flags.push_back(flag);
    }
  }
  return flags;
}

// Follows the client until it ends; true when it left its marker first.
Result<bool> follow_client(std::uint32_t pid, const MarkerDir& marker, const fs::path& data_dir,
                           const LoopHooks& hooks) {
  Result<platform::ProcessWatch> watch = platform::ProcessWatch::open(static_cast<platform::ProcessId>(pid));
  // A client that is already gone is no error: the loop is skipped and the marker alone tells an
  // orderly exit from a crash.
  if (!watch && watch.error().key != platform::kProcessNotFound) return fail(watch.error());
  bool ended = !watch;
  auto start = std::chrono::steady_clock::now();
  bool budget_cleared = false;
  while (!ended) {
    // An orderly client may still be shutting down here; its marker is enough, so its end is not
    // awaited.
    if (marker.has_normal_exit()) return true;
    // Uptime counts from the opening of the watch, on a clock that wall-time changes do not move.
    // With the default 120 s, a later crash starts again at a 1 s delay. A failed save ends the
    // watch with an error, and nothing is relaunched.
    if (!budget_cleared && std::chrono::steady_clock::now() - start >= hooks.uptime_before_clear) {
      RETURN_IF_ERROR(save_restart_budget(data_dir, {}));
      budget_cleared = true;
    }
    // Waiting on the pidfd instead of sleeping sees the end at once, and a
    // later process with the same number can never look like the client.
    ASSIGN_OR_RETURN(ended, watch->wait_for_exit(hooks.poll_interval));
  }
  // The marker can appear between the last check in the loop and the end of the process, so it is
  // read once more.
  return marker.has_normal_exit();
}

}  // namespace

std::vector<std::string> without_relaunch_flags(std::vector<std::string> environment) {
  std::string prefix = relaunch_flags_prefix();
  // The prefix includes the "=", so a variable whose longer name merely begins the same way is
  // kept.
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
  return environment;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // Drops one sign at most: "+7" gives 7, "+" is empty and refused, and "++7" fails at the second
  // sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked per digit, so leading zeros are fine and nothing overflows.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

EntryParse parse_entry_args(const std::vector<std::string>& args) {
  // Just the first argument decides; the flag in a later place still means a client start.
  if (args.empty() || args[0] != kWatchdogFlag) return EntryParse{EntryKind::kClient, {}};
  EntryParse malformed{EntryKind::kMalformed, {}};
  if (args.size() != 4) return malformed;
  std::optional<std::uint32_t> pid = parse_pid(args[1]);
  if (!pid) return malformed;
  if (!validate_watchdog_args(args[2], args[3])) return malformed;
  return EntryParse{EntryKind::kWatchdog, WatchdogArgs{*pid, args[2], args[3]}};
}

std::optional<int> watchdog_entry(const std::vector<std::string>& args) {
  EntryParse entry = parse_entry_args(args);
  switch (entry.kind) {
    case EntryKind::kClient:
      return std::nullopt;
    case EntryKind::kMalformed:
      // No crash log here: a malformed parse carries no data directory to write it to.
      return 2;
    case EntryKind::kWatchdog:
      break;
  }
  Status done = watchdog_loop(entry.args.pid, entry.args.marker_dir, entry.args.data_dir, default_loop_hooks());
  // A spent budget also ends with 0, since the loop reports it as success.
  if (done) return 0;
  write_crash_log(entry.args.data_dir, "Client recovery failed: " + done.error().text());
  return 1;
}

LoopHooks default_loop_hooks() {
  LoopHooks hooks;
  hooks.unix_now = system_unix_seconds;
  hooks.sleep = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); };
  hooks.relaunch = relaunch_recovered;
  hooks.roll_back_update = [](const fs::path& data_dir) {
    roll_back_failed_update(data_dir, platform::launched_executable().parent_path(), system_unix_seconds());
  };
  return hooks;
}

Status watchdog_loop(std::uint32_t pid, const fs::path& marker_dir, const fs::path& data_dir,
                     const LoopHooks& hooks) {
  // parse_pid accepts both numbers, so they are refused here, before any directory is opened.
  if (pid == 0 || pid == 1) return fail(kInvalidArgs, fmt::format("pid {}", pid));
  ASSIGN_OR_RETURN(MarkerDir marker, MarkerDir::open(marker_dir, data_dir));
  ASSIGN_OR_RETURN(bool orderly, follow_client(pid, marker, data_dir, hooks));
  // Must follow the last look at the marker; cleared sooner, an orderly exit would pass for a
  // crash.
  marker.clear();
  if (orderly) return {};
  // Runs ahead of the budget, so a failed update is undone even when no restart is left or the
  // budget cannot be read.
  if (hooks.roll_back_update) hooks.roll_back_update(data_dir);

  ASSIGN_OR_RETURN(Budget budget, read_restart_budget(data_dir));
  CrashDecision decision = decide_after_crash(budget.crashes, hooks.unix_now());
  // Saved before the sleep and the relaunch, so a restart that cannot be recorded does not happen
  // and cannot repeat without limit. With crashes stored at 100 and 110 and now at 120, three
  // times are saved and the delay is 4 s; a crash at 130 then finds three and stops.
  RETURN_IF_ERROR(save_restart_budget(data_dir, decision.crashes_to_save));
  switch (decision.verdict) {
    case CrashVerdict::kBudgetSpent:
      write_crash_log(data_dir, kBudgetSpentText);
      return {};
    case CrashVerdict::kRelaunch:
      break;
  }
  write_crash_log(data_dir, fmt::format("Client process {} exited unexpectedly; restarting in {} seconds.", pid,
                                        decision.delay.count()));
  hooks.sleep(decision.delay);
  return hooks.relaunch();
}

void roll_back_failed_update(const fs::path& data_dir, const fs::path& installed, std::uint64_t now) {
  if (!desktop::take_started_update_trial(data_dir, now)) return;
  // A failed rollback is logged and not returned, so watchdog_loop still goes on to the budget and
  // the relaunch.
  if (Status back = platform::roll_back_client(installed); !back) {
    write_crash_log(data_dir, "The updated client failed to start, and the previous client could not be put back: " +
                                  back.error().describe());
    return;
  }
  write_crash_log(data_dir, "The updated client failed to start; the previous client was put back.");
}

Status relaunch_recovered() {
  // Where the client is installed, which a rollback just filled again; the
  // running file itself may now sit in the kept folder.
  fs::path exe = platform::launched_executable();
  // The running file is the fallback; if that cannot be found either, its error ends the recovery.
  if (exe.empty()) {
    ASSIGN_OR_RETURN(exe, platform::own_executable());
  }
  std::vector<std::string> environment = platform::current_environment();
  std::vector<std::string> argv = {exe.string(), std::string(kRecoveredFlag)};
  for (std::string& flag : relaunch_flags(environment)) argv.push_back(std::move(flag));
  // Moves `environment` away, so the flags had to be read from it above. The new session keeps the
  // client apart from the one this watchdog runs in.
  platform::DetachedLaunch launch{exe, std::move(argv), without_relaunch_flags(std::move(environment)),
                                  platform::SessionMode::kNewSession};
  RETURN_IF_ERROR(platform::spawn_detached(launch));
  return {};
}

}  // namespace qm::watchdog
