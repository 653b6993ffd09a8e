#pragma once

// The set-up hook that runs once the event loop is ready, the handler of
// the loop's exit events, and small thread bodies other parts start.
//
// Set-up order: LAN data directory, LAN autostart (off unless the stored
// preferences turn it on), main-window geometry, data directory, then under
// the Core lock: the log notice, the intent path, the watchdog, the backup
// and key paths, the leftover system proxy, the network settings and a
// leftover core of ours on the proxy port; after
// the lock: supervisor, tray (with the speed window), shortcuts, the tray's
// speed display, the update's exit hook and the connections watcher.
// Steps whose subsystem is not built yet go through seams that do nothing.
//
// Exit: at both exit events, in this order: the normal-exit marker for the
// watchdog, the probe shutdown, the interrupt (before the lock, so a connect
// holding it gives up), the Core lock (a poisoned one is taken over), the
// disconnect, and the stop and join of the connection's tasks (scan, egress
// check, output readers), whose every wait ends at the stop. Nothing holds
// the exit back.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "connection/core.h"
#include "host/app.h"
#include "platform/paths.h"
#include "probing/probing_commands.h"
#include "settings/settings_store.h"
#include "shell/watchdog.h"

namespace qm {

// What the hook needs beyond the application: its own clones of the
// handles, the command line and the directories.
struct SetupContext {
  std::shared_ptr<CoreLock> core;
  std::shared_ptr<watchdog::Guard> guard;
  std::vector<std::string> args;            // program path first
  bool headless = false;
  platform::AppDirs dirs;
  // When this run began: older temporary files of the atomic writer were
  // left by a run that was killed mid-write.
  std::filesystem::file_time_type started;
};

// The set-up hook. Errors stop the start ("set-up failed").
Status app_setup(host::App& app, const SetupContext& context);

// Removes what the atomic writer left behind when a run was killed between
// create and rename: in our folders (data, settings and its LAN folder,
// logs, the runtime folder, the data folder's caches) temporary files no
// writer holds, however young (the watchdog relaunches a second after a
// crash); in the desktop's `autostart` folder, which other programs write
// to, only those older than kSharedFolderLeftoverAge. Answers how many went.
inline constexpr std::chrono::seconds kSharedFolderLeftoverAge{60};
std::size_t remove_stale_temporary_files(const platform::AppDirs& dirs, const std::filesystem::path& autostart);

// The loop's run-event handler: acts on the two exit events only.
void run_event_handler(host::App& app, host::RunEvent event);

// The exit sequence itself; any part may be missing.
void handle_exit(watchdog::Guard* guard, ConnectInterrupt* interrupt, CoreLock* core,
                 probing::ProbeRegistry* probes = nullptr, probing::ProbeWorkers* probe_workers = nullptr);

// A failed watchdog start: the reason goes to the record's log as
// {"key":"recovery.supervisorFailed","values":{"error":...}}; the guard
// stays unattached and has nothing to mark.
void report_supervisor_failure(Core& core, const std::string& error);

// Whether the LAN sharing service starts by itself: only when the stored
// "preferences" record says "lanAutostart": true.
bool lan_autostart_enabled(SettingsStore* settings);

}  // namespace qm
