// The client's side of the watchdog: starting it, the exit marker that marks an
// orderly exit, and the crash hook.

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/fatal.h"
#include "connection/recovery.h"
#include "platform/atomic_file.h"
#include "shell/watchdog.h"
#include "shell/watchdog_budget.h"
#include "shell/watchdog_files.h"

namespace qm::watchdog {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> watchdog_environment(bool headless) {
  std::vector<std::string> environment = without_relaunch_flags(platform::current_environment());
  if (headless) environment.push_back(std::string(kRelaunchFlagsVariable) + "=" + std::string(kHeadlessFlag));
  return environment;
}

// Set once by install_crash_log_hook and kept for the rest of the process:
// the hook may run on any thread at any time until exit.
std::atomic<const fs::path*> g_crash_log_dir{nullptr};
std::atomic<FatalHook> g_previous_hook{nullptr};

void crash_log_hook(const FatalSite& site, std::string_view message) {
  if (const fs::path* dir = g_crash_log_dir.load()) {
    std::string text = site.file.empty() ? fmt::format("Client panic at unknown place: {}", message)
                                         : fmt::format("Client panic at {}:{}", site.file, site.line);
    write_crash_log(*dir, text);
  }
  if (FatalHook previous = g_previous_hook.load()) previous(site, message);
}

}  // namespace

Result<WatchdogLink> spawn_watchdog(const fs::path& data_dir_in, const WatchdogLaunch& launch) {
  std::error_code ec;
  fs::path data_dir = fs::absolute(data_dir_in, ec);
  if (ec) return fail(ec.message(), data_dir_in.string());
  bool recovered = std::ranges::any_of(launch.args, [](const std::string& a) { return a == kRecoveredFlag; });
  // Only a relaunch after a crash may reconnect on its own; an unreadable
  // intent counts as "not connected".
  bool reconnect = recovered && read_connection_intent(data_dir / kConnectionIntentFile).value_or(false);

  RETURN_IF_ERROR(atomic_write_file(data_dir / kConnectionIntentFile, "false"));
  // A start by the user renews the budget; a relaunch must keep counting.
  if (!recovered) RETURN_IF_ERROR(save_restart_budget(data_dir, {}));

  // Markers of runs whose watchdog was killed with its client.
  (void)remove_abandoned_marker_dirs(data_dir);
  ASSIGN_OR_RETURN(fs::path marker_dir, create_marker_dir(data_dir));
  auto drop_marker = [&] { fs::remove(marker_dir, ec); };

  fs::path exe = launch.executable;
  if (exe.empty()) {
    Result<fs::path> own = platform::own_executable();
    if (!own) {
      drop_marker();
      return fail(own.error());
    }
    exe = *own;
  }
  platform::ProcessId pid = launch.client_pid != 0 ? launch.client_pid : platform::own_process_id();
  platform::DetachedLaunch watchdog{
      exe,
      {exe.string(), std::string(kWatchdogFlag), std::to_string(pid), marker_dir.string(), data_dir.string()},
      watchdog_environment(launch.headless),
      platform::SessionMode::kNewSession};
  if (Result<platform::ProcessId> started = platform::spawn_detached(watchdog); !started) {
    drop_marker();
    return fail(started.error());
  }
  if (launch.install_crash_hook) install_crash_log_hook(data_dir);
  return WatchdogLink{marker_dir, reconnect};
}

void install_crash_log_hook(const fs::path& data_dir) {
  const fs::path* expected = nullptr;
  auto* dir = new fs::path(data_dir);
  if (!g_crash_log_dir.compare_exchange_strong(expected, dir)) {
    delete dir;  // one hook per process; the first data directory stays
    return;
  }
  g_previous_hook.store(set_fatal_hook(crash_log_hook));
  route_terminate_to_fatal_hook();
}

ExitMarker::~ExitMarker() {
  if (std::uncaught_exceptions() == 0) (void)mark_normal_exit();
}

void ExitMarker::attach(WatchdogLink link) {
  std::lock_guard lock(mutex_);
  // An empty directory would make the marker a relative "normal-exit" in the
  // working directory of whoever holds the exit marker.
  if (link.marker_dir.empty()) {
    marker_dir_.reset();
  } else {
    marker_dir_ = std::move(link.marker_dir);
  }
  reconnect_after_crash_.store(link.reconnect_after_crash);
}

std::optional<fs::path> ExitMarker::marker_dir() const {
  std::lock_guard lock(mutex_);
  return marker_dir_;
}

Status ExitMarker::mark_normal_exit() {
  if (normal_exit_marked_.exchange(true)) return {};
  std::optional<fs::path> dir = marker_dir();
  if (!dir) return {};
  if (Status written = atomic_write_file(*dir / kNormalExitFile, "true"); !written) {
    normal_exit_marked_.store(false);
    return written;
  }
  return {};
}

}  // namespace qm::watchdog
