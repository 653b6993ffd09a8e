#pragma once

// The installation of an update the check found: the release archive is
// streamed through the one HTTP client into a file in the data folder
// (progress to the page, a time-out, a size bound) while its BLAKE2b-512
// digest is taken, and checked against the application's key and the file
// offered before anything else reads it; only then is it unpacked beside
// the installed client (updates/release_archive.h), asked for its version,
// and swapped in (platform/client_swap.h), the old client kept for one
// rollback. What is swapped in is what was offered: the signature names the
// offered file, and the unpacked client reports the offered version, which
// is newer than the running one.
//
// A new client is on trial from its first start until its set-up has
// finished (updates/update_trial.h): the crash watchdog puts the previous
// client back when a client on trial crashes.
//
//   plugin:updater|download {rid, timeout}   download and verify; the verified
//                                            archive is kept as a file until
//                                            installed or released
//   plugin:updater|install {rid}             unpack, check, swap in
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
#include "updates/app_update.h"
#include "updates/update_trial.h"
#include "host/app.h"


namespace qm::desktop {

// One progress report of a download: {"event": "Started", "contentLength":
// n|null}, {"event": "Progress", "chunkLength": n} or {"event": "Finished"}.
using DownloadProgress = std::function<void(Json event)>;

// A verified archive on disk, removed when its owner lets it go: a held
// download costs disk for as long as the update is held, and no longer.
class DownloadedArchive {
 public:
  DownloadedArchive() = default;
  explicit DownloadedArchive(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedArchive(DownloadedArchive&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadedArchive& operator=(DownloadedArchive&& other) noexcept;
  DownloadedArchive(const DownloadedArchive&) = delete;
  DownloadedArchive& operator=(const DownloadedArchive&) = delete;
  ~DownloadedArchive() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const;

 private:
  void remove();
  std::filesystem::path path_;
};

// Downloads the update's archive (https only, at most `limit` bytes, within
// `timeout`, through update.proxy when set) into a new file in `directory`
// and checks it against the application's key and the offered file.
// Progress pieces are gathered to at most a few reports a second. Errors:
// "native.updateEndpointInsecure", "native.updateFetchFailed",
// "native.updateTooLarge", those of verify_update_package_digest, the
// system's text. On an error no file is left. Blocking.
Result<DownloadedArchive> download_release(const UpdaterConfig& config, const AvailableUpdate& update,
                                           const std::filesystem::path& directory, std::chrono::milliseconds timeout,
                                           const DownloadProgress& progress, std::size_t limit = kMaxPackageBytes);

// Where a release goes: the folder of the running client, the name of its
// executable in it, and the data folder (trial record, downloads).
struct InstallTarget {
  std::filesystem::path installed;
  std::string executable = "quenmoor";
  std::filesystem::path data_dir;
};

// Where this process's client is installed: the path read at start (after
// a swap the running executable's own link names the kept folder).
InstallTarget running_install_target();

// How long the unpacked client may take to tell its version.
inline constexpr std::chrono::seconds kVersionQueryTimeout{30};

// Unpacks a verified archive beside the installed client, checks it and
// swaps it in; the trial record says `offered` went in. The archive must
// hold the executable, which must answer "--version" with `offered`, a
// version above `running`; everything in the installed folder must be in
// the release too, so that a client run from a shared folder (a build
// tree, /usr/bin) is never carried away. Errors: those of
// unpack_release_archive, "native.updatePackageInvalid" (no executable, no
// version answered), "native.updateWrongVersion" {reported, offered},
// "native.updateNotNewer" {reported, current}, "native.updateNotInstalled"
// (the folder holds more than the client), the system's text. On every
// error before the swap the installed client is untouched. Blocking; the
// caller serialises.
Status install_release(const InstallTarget& target, const std::filesystem::path& verified_archive,
                       const std::string& offered, const std::string& running);

// The verified archives of this run, per window and update id.
class ReleaseDownloads {
 public:
  // One kept archive at a time: they are large. An earlier one is removed.
  void keep(const std::string& window, std::uint32_t rid, DownloadedArchive archive);
  std::optional<DownloadedArchive> take(const std::string& window, std::uint32_t rid);
  // The page closed the update: its archive is removed, and a download of it
  // still running keeps nothing when it ends.
  void drop(const std::string& window, std::uint32_t rid);
  // The bytes of the archives held.
  std::uint64_t held_bytes();
  // One download or installation at a time.
  std::mutex& busy() { return busy_; }

 private:
  std::mutex mutex_;
  std::mutex busy_;
  std::map<std::pair<std::string, std::uint32_t>, DownloadedArchive> archives_;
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
