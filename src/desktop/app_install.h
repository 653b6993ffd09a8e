#pragma once

// The installation of an update the check found: the release archive is
// downloaded through the one HTTP client (progress to the page, a time-out,
// a size bound) and checked against the application's key before anything
// is written; only then is it unpacked beside the installed client and
// swapped in (platform/client_swap.h), the old client kept for one rollback.
//
// A new client is on trial until its set-up has finished: the trial record
// in the data folder says so, and the crash watchdog puts the previous
// client back when a client on trial crashes.
//
//   plugin:updater|download {rid, timeout}   download and verify; the verified
//                                            archive is kept in memory
//   plugin:updater|install {rid}             unpack, swap in, start the trial
//   plugin:updater|download_and_install      both
//
// They are the framework component "updater" (UpdaterComponent). The
// restart itself is "plugin:process|restart".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "desktop/app_update.h"
#include "host/app.h"


namespace qm::desktop {

// The trial record in the data folder (the version on trial and when the
// trial began, as unix seconds).
inline constexpr std::string_view kUpdateTrialFile = "update-trial.json";
// A trial older than this is over: a crash that late is not the update's.
inline constexpr std::chrono::minutes kUpdateTrialWindow{10};

// One progress report of a download: {"event": "Started", "contentLength":
// n|null}, {"event": "Progress", "chunkLength": n} or {"event": "Finished"}.
using DownloadProgress = std::function<void(Json event)>;

// Downloads the update's archive (at most `limit` bytes, within `timeout`,
// through update.proxy when set) and checks it against the application's
// key. Progress pieces are gathered to at most a few reports a second.
// Errors: "native.updateFetchFailed", "native.updateTooLarge", those of
// verify_update_package. Blocking.
Result<std::string> download_release(const UpdaterConfig& config, const AvailableUpdate& update,
                                     std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                     std::size_t limit = kMaxPackageBytes);

// Where a release goes: the folder of the running client, the name of its
// executable in it, and the data folder (trial record, the archive while it
// is unpacked).
struct InstallTarget {
  std::filesystem::path installed;
  std::string executable = "quenmoor";
  std::filesystem::path data_dir;
};

// Unpacks a verified archive beside the installed client and swaps it in,
// then starts the trial of `version`. The archive must hold the executable;
// everything in the installed folder must be in the release too, so that a
// client run from a shared folder (a build tree, /usr/bin) is never carried
// away. Errors: "native.updatePackageInvalid" (not an archive, no
// executable), "native.updateNotInstalled" (the folder holds more than the
// client), the system's text. On every error before the swap the installed
// client is untouched. Blocking; the caller serialises.
Status install_release(const InstallTarget& target, std::string_view verified_archive, const std::string& version);

// The trial: begun after a swap, ended by the new client once its set-up
// finished, taken by the watchdog after a crash. `now` is unix seconds.
Status begin_update_trial(const std::filesystem::path& data_dir, const std::string& version, std::uint64_t now);
// Removes the record; answers the version whose trial it ended.
std::optional<std::string> end_update_trial(const std::filesystem::path& data_dir);
// Removes the record; true when it named a trial begun within the window.
bool take_recent_update_trial(const std::filesystem::path& data_dir, std::uint64_t now);

// The verified archives of this run, per window and update id.
class ReleaseDownloads {
 public:
  void keep(const std::string& window, std::uint32_t rid, std::string archive);
  std::optional<std::string> take(const std::string& window, std::uint32_t rid);
  // The page closed the update: its archive goes, and a download of it
  // still running keeps nothing when it ends.
  void drop(const std::string& window, std::uint32_t rid);
  // The bytes of the archives held.
  std::size_t held_bytes();
  // One download or installation at a time.
  std::mutex& busy() { return busy_; }

 private:
  std::mutex mutex_;
  std::mutex busy_;
  std::map<std::pair<std::string, std::uint32_t>, std::string> archives_;
  std::set<std::pair<std::string, std::uint32_t>> closed_;
};

// The framework component "updater": its commands use the managed
// UpdaterConfig, UpdateResources and ReleaseDownloads, and install into the
// folder the client was started from.
class UpdaterComponent final : public host::Component {
 public:
  std::string_view name() const override { return "updater"; }
  void register_commands(host::App& app, host::CommandTable& table) override;
};

}  // namespace qm::desktop
