#pragma once

// The set-up hook that runs once the event loop is ready, the handler of
// the loop's exit events, and small thread bodies other parts start.
//
// Set-up order: LAN data directory, LAN autostart (off unless the stored
// preferences turn it on), main-window geometry, data directory, the
// watchdog, then the connection's set-up (connection/connection_lifetime.h:
// the log notice, the intent path, the backup and key paths, the leftover
// system proxy, the network settings and a leftover core of ours on the
// proxy port); after it: supervisor, tray (with the speed window),
// shortcuts, the tray's speed display, the update's exit hook and the
// connections watcher.
//
// Exit: at both exit events, in this order: the normal-exit marker for the
// watchdog, the probe shutdown, the interrupt (before the record is waited
// for, so a connect holding it gives up), the connection's stop at exit (a
// poisoned record is taken over; the disconnect, then the stop and join of
// the connection's tasks: scan, egress check, output readers, whose every
// wait ends at the stop). Nothing holds the exit back.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "connection/connect_interrupt.h"
#include "connection/record_handle.h"
#include "host/app.h"
#include "platform/paths.h"
#include "probing/probing_commands.h"
#include "settings/settings_store.h"
#include "shell/watchdog.h"

namespace qm {

// What the hook needs beyond the application: its own clones of the
// handles, the command line and the directories.
struct SetupContext {
  std::shared_ptr<ConnectionRecordLock> record;
  std::shared_ptr<watchdog::ExitMarker> exit_marker;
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
void handle_exit(watchdog::ExitMarker* exit_marker, ConnectInterrupt* interrupt, ConnectionRecordLock* record,
                 probing::ProbeRegistry* probes = nullptr, probing::ProbeWorkers* probe_workers = nullptr);

// Whether the LAN sharing service starts by itself: only when the stored
// "preferences" record says "lanAutostart": true.
bool lan_autostart_enabled(SettingsStore* settings);

}  // namespace qm
