#pragma once

// The shell's calls on the connection at the start and the end of a run:
// the record made and handed out as managed state, the set-up's one change
// of it, and the stop at exit. The record itself stays private to this
// folder (record_handle.h).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "connection/connection_deps.h"
#include "connection/record_handle.h"

namespace qm {

namespace host {
class AppBuilder;
class StateStore;
}  // namespace host

// Makes the run's record with `deps` and manages it together with its
// interrupt (ConnectInterrupt), its log (LogBuffer) and the view it
// publishes (PublishedConnection). Answers the record's handle.
std::shared_ptr<ConnectionRecordLock> manage_connection(host::AppBuilder& builder, ConnectionDeps deps);

// The managed record's handle, or null when none was managed.
std::shared_ptr<ConnectionRecordLock> managed_connection(const host::StateStore& state);

// Where the set-up keeps the connection's files.
struct ConnectionFiles {
  std::filesystem::path intent;
  std::filesystem::path proxy_backup;
  std::filesystem::path tun_key;
  std::filesystem::path network_settings;
  std::filesystem::path own_core_record;
};

// The set-up's change of the record, under its lock: the log notice, the
// intent path, `supervisor_failure` (a watchdog that did not start) in the
// log, the backup, key and core record paths, the leftover system proxy put
// back, the stored network settings, and a leftover core of ours on the
// proxy port ended. A poisoned lock stops the program ("connection state lock").
void prepare_connection(ConnectionRecordLock& record, const ConnectionFiles& files,
                        const std::optional<std::string>& supervisor_failure);

// A failed watchdog start: the reason goes to the record's log as
// {"key":"recovery.supervisorFailed","values":{"error":...}}.
// REQUIRES: the caller holds the record's lock.
void report_supervisor_failure(ConnectionRecord& record, const std::string& error);

// The exit's stop, after the interrupt was raised: waits for the record past
// the operation under way, whose waits the interrupt ends (a poisoned one is
// taken over, only the guard release is left out), stops
// the connection, then stops and joins the connection's tasks.
void stop_connection_at_exit(ConnectionRecordLock& record);

}  // namespace qm
