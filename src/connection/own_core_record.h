#pragma once

// The record of the local core this client started last: its process id
// and start time (clock ticks after boot, as /proc/<pid>/stat gives them)
// and the configuration file it was started with, kept beside that file in
// the data folder as "core-process.json". A killed run cannot stop its core
// any more; the record is how the next start (or connect) knows which
// process on the proxy port is its own leftover. A process that matches no
// record, whoever started it (the TUN service, another instance of this
// client, the user), is never ended unasked.
//
// The record is replaced at every start of a local core and never removed:
// once that core has ended its id and start time name no process (a later
// process with the same id has another start time).
//
// Thread rules: no state; file reads and writes only.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/process.h"

namespace qm {

inline constexpr const char* kOwnCoreRecordFile = "core-process.json";

struct OwnCoreRecord {
  platform::ProcessId pid = 0;
  std::string started;
  std::filesystem::path profile;
  bool operator==(const OwnCoreRecord&) const = default;
};

// The record of the running process `pid` started with `profile`; nothing
// when /proc no longer describes it.
std::optional<OwnCoreRecord> own_core_record_of(platform::ProcessId pid, const std::filesystem::path& profile);

// Replaces the record at `file` (no flush: a power loss ends the core too).
Status write_own_core_record(const std::filesystem::path& file, const OwnCoreRecord& record);

// The record at `file`; nothing when it is missing or not exactly one.
std::optional<OwnCoreRecord> read_own_core_record(const std::filesystem::path& file);

// Whether the process `pid` still runs as the recorded core: the same id
// and start time, and the command line "<exe> run -c <profile>" with the
// profile in the record's own folder.
bool is_recorded_core(platform::ProcessId pid, const std::string& started, const OwnCoreRecord& record,
                      const std::filesystem::path& record_file);

}  // namespace qm
