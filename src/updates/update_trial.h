#pragma once

// The trial of an installed update, kept in one record in the data folder
// that the client and the crash watchdog share:
//
//   installer      record_installed_update, just before the swap: the
//                  version now going in, not yet started
//   client start   start_update_trial: the record names the running
//                  version, so this start is the new client's; its trial
//                  begins now. Otherwise the record is stale (the swap never
//                  happened) and goes. Leftovers of a cut-short install go.
//   set-up done    end_update_trial: the new client works
//   crash          the watchdog takes a started trial (take_started_update_
//                  trial) and puts the previous client back; an installed
//                  update that never started is no reason to
//
// Reader and writer share one limit, and a version is at most
// kMaxVersionBytes (refused at the update check), so every record that is
// written can be read back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::desktop {

inline constexpr std::string_view kUpdateTrialFile = "update-trial.json";
inline constexpr std::size_t kMaxTrialRecordBytes = 512;
// A trial older than this is over: a crash that late is not the update's.
inline constexpr std::chrono::minutes kUpdateTrialWindow{10};
// The downloaded archives in the data folder start with this; the client's
// start removes any (an install cut short leaves them).
inline constexpr std::string_view kPackageFilePrefix = "update-package";

// Before the swap: `version` goes in and has not started. Errors: the
// writer's, or "native.updateManifestInvalid" for a version over the bound.
Status record_installed_update(const std::filesystem::path& data_dir, const std::string& version);

// The trial of `version` began at `now` (unix seconds).
Status begin_update_trial(const std::filesystem::path& data_dir, const std::string& version, std::uint64_t now);

// What a client start does before it starts its watchdog. `installed` is
// the client's folder, `running_version` its own version. Removes leftover
// archives; when the record names `running_version` the swap happened, the
// old client is kept for the rollback if the swap was cut short before
// that, and the trial begins at `now`; otherwise the record and any
// staging folder go. Answers whether a trial began. Failures are logged.
bool start_update_trial(const std::filesystem::path& data_dir, const std::filesystem::path& installed,
                        const std::string& running_version, std::uint64_t now);

// Removes the record; answers the version whose trial it ended.
std::optional<std::string> end_update_trial(const std::filesystem::path& data_dir);

// For the watchdog after a crash: true (and the record gone) when a trial
// started within the window. A record of an update not yet started stays
// for that update's start.
bool take_started_update_trial(const std::filesystem::path& data_dir, std::uint64_t now);

// For a restart whose exec of the new client failed: true (and the record
// gone) for an installed update, started or not.
bool take_installed_update(const std::filesystem::path& data_dir);

}  // namespace qm::desktop
