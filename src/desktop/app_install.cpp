/*
 * Downloads a release archive into memory, verifies it, unpacks it into a staging folder and swaps
 * that folder with the installed client. The commands share one path: pick() resolves the page's
 * update id, and the busy lock lets one download or installation run at a time. ReleaseDownloads
 * carries a verified archive from the download command to a later install command, while the
 * combined command hands it over directly. After a swap a trial record is written, which is read
 * once and removed, to tell whether an update was installed recently.
 */
#include "desktop/app_install.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <spdlog/spdlog.h>

#include "base/app_identity.h"
#include "base/message_keys.h"
#include "base/strings.h"
#include "host/app.h"
#include "host/args.h"
#include "host/command_table.h"
#include "net/http_client.h"
#include "platform/atomic_file.h"
#include "platform/client_swap.h"
#include "platform/elevator.h"
#include "platform/file_read.h"
#include "platform/paths.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgressEvent = "updater://progress";
// A report goes out when either this many bytes are pending or kProgressInterval has passed,
// whichever comes first.
constexpr std::size_t kProgressBytes = 256 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr auto kUnpackLimit = std::chrono::minutes(2);
constexpr std::size_t kTarOutputLimit = 4096;
constexpr std::size_t kMaxTrialBytes = 4096;
constexpr int kDownloadRedirects = 5;
// The archive is unpacked from here; it is removed again in every case.
constexpr const char* kArchiveFile = "update-package.tar.gz";
// Bounds the ids ReleaseDownloads remembers as closed, since a close whose download never runs
// would otherwise stay in the list.
constexpr std::size_t kClosedIdsKept = 16;

// A clock set before 1970 gives 0 and not a huge wrapped number; take_recent_update_trial does not
// count a start of 0 as recent.
std::uint64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Gathers the pieces of a download into a few reports a second, so a fast
// download does not flood the page with one event per network read.
class ProgressGate {
 public:
  // Only a reference is kept, so the callback must outlive the gate.
  explicit ProgressGate(const DownloadProgress& report) : report_(report) {}

  void add(std::size_t bytes) {
    pending_ += bytes;
    // With quick pieces of 100 KiB, the third brings the sum to 300 KiB and sends it. The time is
    // looked at only when bytes arrive, so a remainder can stay pending until the final flush().
    if (pending_ >= kProgressBytes || Clock::now() - last_ >= kProgressInterval) flush();
  }
  void flush() {
    if (pending_ == 0 || !report_) return;
    // chunkLength counts the bytes since the previous report, not the total so far.
    report_(Json{{"event", "Progress"}, {"chunkLength", pending_}});
    pending_ = 0;
    last_ = Clock::now();
  }

 private:
  const DownloadProgress& report_;
  std::size_t pending_ = 0;
  Clock::time_point last_ = Clock::now();
};

// Names are compared exactly, so the headers must carry lower-case names. None means the length is
// unknown, which callers must not take for zero.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value has to be a number that fits: "123" is accepted, while "12,12" or an
    // overflowing one is passed over.
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

// Fixed absolute paths keep PATH out of the choice. When neither is found, the first is returned
// anyway and the failure surfaces when it is run.
fs::path tar_program() {
  std::error_code ec;
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return "/usr/bin/tar";
}

// Cleanup is best effort: errors are dropped, and a folder that does not exist is no error.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The names directly in `dir`; nothing when it cannot be listed.
std::optional<std::set<std::string>> entry_names(const fs::path& dir) {
  std::error_code ec;
  std::set<std::string> names;
  // An error while stepping ends the loop and leaves ec set, so the names gathered so far are
  // discarded. A partial list of the installed folder would let check_release miss an entry.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

// Unpacks `archive` into the empty folder `staged`: no owners or modes
// from the archive beyond the executable bits, no member outside the folder
// (tar refuses ".." and strips leading "/").
Status unpack(const fs::path& archive, const fs::path& staged) {
  std::error_code ec;
  // An existing folder sets no error here, so the caller has to clear it beforehand.
  fs::create_directory(staged, ec);
  if (ec) return fail(ec.message(), "create " + staged.string());
  ::chmod(staged.c_str(), 0755);
  // --delay-directory-restore puts off setting folder modes and times until the end, so a folder
  // the archive marks read-only can still be filled.
  std::vector<std::string> argv = {tar_program().string(), "--extract", "--gzip", "--file", archive.string(),
                                   "--directory", staged.string(), "--no-same-owner", "--no-same-permissions",
                                   "--delay-directory-restore"};
  ASSIGN_OR_RETURN(platform::ElevatedResult run, platform::run_captured(argv, std::nullopt, kUnpackLimit,
                                                                        kTarOutputLimit));
  if (run.outcome == platform::ElevationOutcome::kTimedOut) return fail(keys::kUpdatePackageInvalid, "tar timed out");
  // Death by signal is tested as well as the exit code, so an interrupted tar does not pass for a
  // complete unpacking.
  if (run.status.signalled || run.status.code != 0) {
    return fail(keys::kUpdatePackageInvalid, "tar: " + std::string(trim(run.output)));
  }
  return {};
}

// Whether the unpacked release may take the installed folder's place.
Status check_release(const InstallTarget& target, const fs::path& staged) {
  std::error_code ec;
  fs::path executable = staged / target.executable;
  // symlink_status does not follow links, so a release whose executable is a symbolic link is
  // refused. The owner's execute bit is then read from the file itself.
  if (!fs::is_regular_file(fs::symlink_status(executable, ec)) ||
      (fs::status(executable, ec).permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return fail(keys::kUpdatePackageInvalid, "the release has no executable " + target.executable);
  }
  std::optional<std::set<std::string>> release = entry_names(staged);
  std::optional<std::set<std::string>> installed = entry_names(target.installed);
  if (!release || !installed) return fail(keys::kUpdateNotInstalled, "cannot list " + target.installed.string());
  // The swap exchanges the whole folder, so an installed entry the release lacks would disappear
  // from its place. An extra "notes.txt" in the installed folder thus stops the update, while
  // names new in the release are fine. Only the top level is compared.
  for (const std::string& name : *installed) {
    if (!release->contains(name)) return fail(keys::kUpdateNotInstalled, "not part of the release: " + name);
  }
  return {};
}

// Where this process's client is installed. The path read at start: after a
// swap the running executable's own link names the previous folder.
InstallTarget running_target() {
  fs::path executable = platform::launched_executable();
  return {executable.parent_path(), executable.filename().string(),
          platform::resolve_app_dirs(kAppIdentifier).data};
}

// What a command needs while it runs. The shared pointers keep the configuration and the download
// store alive, and the update is held by value, apart from the resource table it was found in.
struct Picked {
  std::shared_ptr<UpdaterConfig> config;
  std::shared_ptr<ReleaseDownloads> downloads;
  AvailableUpdate update;
  std::uint32_t rid = 0;
};

Result<Picked> pick(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::uint64_t rid, host::arg<std::uint64_t>(call, "rid"));
  ASSIGN_OR_RETURN(std::shared_ptr<UpdaterConfig> config, host::state<UpdaterConfig>(call, "updater"));
  ASSIGN_OR_RETURN(std::shared_ptr<UpdateResources> resources, host::state<UpdateResources>(call, "resources"));
  ASSIGN_OR_RETURN(std::shared_ptr<ReleaseDownloads> downloads, host::state<ReleaseDownloads>(call, "downloads"));
  // The id is read as 64 bits and refused when too large, because the cast below would otherwise
  // turn 4294967297 into 1 and pick another update.
  if (rid > UINT32_MAX) return fail(keys::kUpdateNotDownloaded, "no update " + std::to_string(rid));
  // The lookup includes the calling window, so the id is resolved for that window and not by
  // number alone.
  std::optional<AvailableUpdate> update = resources->find(call.window, static_cast<std::uint32_t>(rid));
  if (!update) return fail(keys::kUpdateNotDownloaded, "no update " + std::to_string(rid));
  return Picked{config, downloads, std::move(*update), static_cast<std::uint32_t>(rid)};
}

Result<std::string> download_for(host::Invoke& call, const Picked& picked, std::chrono::milliseconds timeout) {
  host::App* app = call.app;
  std::uint32_t rid = picked.rid;
  // The callback holds copies of the app pointer and the id, not the call. The id is added to each
  // event so that the page can tell which download it belongs to; without an app the events are
  // dropped.
  DownloadProgress report = [app, rid](Json event) {
    event["rid"] = rid;
    if (app) app->emit(kProgressEvent, event);
  };
  spdlog::info("downloading the update to {}", picked.update.version);
  Result<std::string> archive = download_release(*picked.config, picked.update, timeout, report);
  if (!archive) spdlog::warn("update download failed: {}", archive.error().describe());
  return archive;
}

// Expects the archive as download_release returned it, since no verification happens from here on.
// The outcome is logged and passed on unchanged.
Status install_for(const Picked& picked, std::string_view archive) {
  InstallTarget target = running_target();
  spdlog::info("installing {} into {}", picked.update.version, target.installed.string());
  Status installed = install_release(target, archive, picked.update.version);
  if (!installed) spdlog::error("update installation failed: {}", installed.error().describe());
  return installed;
}

// The page's time-out in milliseconds, within the download's own bound.
Result<std::chrono::milliseconds> timeout_arg(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::uint64_t ms, host::arg<std::uint64_t>(call, "timeout"));
  auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kPackageTimeout);
  // Zero and values above the bound both become the bound; they are not errors.
  if (ms == 0 || ms > static_cast<std::uint64_t>(bound.count())) return bound;
  return std::chrono::milliseconds(ms);
}

Result<Json> download_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(Picked picked, pick(call));
  ASSIGN_OR_RETURN(std::chrono::milliseconds timeout, timeout_arg(call));
  // try_to_lock answers busy at once and does not tie up a thread behind a long download. The lock
  // is held until keep() has run, which keep() relies on when it clears the closed ids.
  std::unique_lock busy(picked.downloads->busy(), std::try_to_lock);
  if (!busy) return fail(keys::kConnectionBusy, "an update is being installed");
  ASSIGN_OR_RETURN(std::string archive, download_for(call, picked, timeout));
  picked.downloads->keep(call.window, picked.rid, std::move(archive));
  return Json(nullptr);
}

Result<Json> install_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(Picked picked, pick(call));
  std::unique_lock busy(picked.downloads->busy(), std::try_to_lock);
  if (!busy) return fail(keys::kConnectionBusy, "an update is being installed");
  // Taken only once the lock is held, so a busy refusal leaves the archive in the store. After
  // this it is gone from there, and a failed installation needs a new download.
  std::optional<std::string> archive = picked.downloads->take(call.window, picked.rid);
  if (!archive) return fail(keys::kUpdateNotDownloaded, "update " + std::to_string(picked.rid) + " not downloaded");
  RETURN_IF_ERROR(install_for(picked, *archive));
  return Json(nullptr);
}

Result<Json> download_and_install_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(Picked picked, pick(call));
  ASSIGN_OR_RETURN(std::chrono::milliseconds timeout, timeout_arg(call));
  // One lock covers both halves, so no other download or installation gets in between. The archive
  // never enters ReleaseDownloads.
  std::unique_lock busy(picked.downloads->busy(), std::try_to_lock);
  if (!busy) return fail(keys::kConnectionBusy, "an update is being installed");
  ASSIGN_OR_RETURN(std::string archive, download_for(call, picked, timeout));
  RETURN_IF_ERROR(install_for(picked, archive));
  return Json(nullptr);
}

}  // namespace

Result<std::string> download_release(const UpdaterConfig& config, const AvailableUpdate& update,
                                     std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                     std::size_t limit) {
  http::Request request;
  request.url = update.download_url;
  request.proxy = update.proxy;
  request.timeout = timeout;
  request.max_redirects = kDownloadRedirects;
  request.ca_file = config.ca_file;
  request.user_agent = "quenmoor/" + config.current_version;
  // This looks at redirect targets: a text is the reason for refusing one, and nullopt lets it go
  // ahead.
  request.redirect_hook = [](const http::RedirectAttempt& attempt) -> std::optional<std::string> {
    if (!attempt.target.starts_with("https://")) return "redirect to a non-https address";
    return std::nullopt;
  };
  std::string body;
  bool over_limit = false;
  ProgressGate gate(progress);
  request.head_check = [&](long status, const http::Headers& headers) {
    if (status < 200 || status > 299) return true;  // judged below, with no body read into the archive
    std::optional<std::uint64_t> length = content_length(headers);
    // A declared length over the limit is refused before the body is read. A missing length
    // passes, and body_sink does the counting.
    if (length && *length > limit) {
      over_limit = true;
      return false;
    }
    if (progress) progress(Json{{"event", "Started"}, {"contentLength", length ? Json(*length) : Json(nullptr)}});
    return true;
  };
  request.body_sink = [&](std::string_view piece) {
    // Tested before appending, so the body never grows past the limit whatever length was
    // declared. With a limit of 100 and 90 bytes held, a piece of 20 is refused whole and one of
    // 10 still fits.
    if (body.size() + piece.size() > limit) {
      over_limit = true;
      return false;
    }
    body.append(piece);
    gate.add(piece.size());
    return true;
  };
  std::expected<http::Response, http::Failure> response = http::perform(request);
  if (!response) return fail(keys::kUpdateFetchFailed, response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail(keys::kUpdateFetchFailed, http::status_text(response->status));
  }
  if (over_limit) return fail(keys::kUpdateTooLarge, "over " + std::to_string(limit) + " bytes");
  // Sends what the gate still holds, so the chunk lengths add up to the size of the body before
  // "Finished" follows.
  gate.flush();
  // Checked here, in memory: nothing of an archive that is not the
  // application's own ever reaches the disk.
  RETURN_IF_ERROR(verify_update_package(config, update, body));
  // Sent after the verification, so a refused archive never shows as finished.
  if (progress) progress(Json{{"event", "Finished"}});
  return body;
}

// The order protects the running installation: staging, unpacking and checking leave the installed
// folder as it is, and only the swap changes it. The archive must already be verified, since only
// the layout of its contents is checked here.
Status install_release(const InstallTarget& target, std::string_view verified_archive, const std::string& version) {
  std::error_code ec;
  if (!fs::is_directory(target.installed, ec)) return fail(keys::kUpdateNotInstalled, target.installed.string());
  fs::path staged = platform::staging_dir_for(target.installed);
  // An earlier try that was cut short may have left its staging folder.
  remove_tree(staged);
  fs::path archive = target.data_dir / kArchiveFile;
  RETURN_IF_ERROR(atomic_write_file(archive, verified_archive));
  Status unpacked = unpack(archive, staged);
  // Removed before the result of unpacking is looked at, so the archive goes after a failure too.
  fs::remove(archive, ec);
  // The check's result goes into the same variable, so a bad layout and a failed unpacking share
  // the cleanup below.
  if (unpacked) unpacked = check_release(target, staged);
  if (!unpacked) {
    remove_tree(staged);
    return unpacked;
  }
  RETURN_IF_ERROR(platform::swap_in_client(target.installed, staged));
  // After the swap: a crash before this line leaves the new client whole,
  // only without the automatic rollback.
  if (Status trial = begin_update_trial(target.data_dir, version, unix_now()); !trial) {
    spdlog::warn("the update's trial could not be recorded: {}", trial.error().describe());
  }
  return {};
}

Status begin_update_trial(const fs::path& data_dir, const std::string& version, std::uint64_t now) {
  // "since" is in seconds since 1970, the unit take_recent_update_trial compares in.
  return atomic_write_file(data_dir / kUpdateTrialFile, dump_json(Json{{"version", version}, {"since", now}}));
}

namespace {

// The record's version and start, then the record is gone.
std::optional<std::pair<std::string, std::uint64_t>> take_trial(const fs::path& data_dir) {
  fs::path file = data_dir / kUpdateTrialFile;
  auto text = platform::read_regular_file(file, kMaxTrialBytes);
  std::error_code ec;
  // Removed whatever the read gave, so a record is answered at most once and a damaged one does
  // not come back at the next start.
  fs::remove(file, ec);
  if (!text) return std::nullopt;
  Result<Json> record = parse_json_strict(*text, JsonLimits{.max_depth = 4});
  // A record that was read but makes no sense still counts as a trial, with no version and a start
  // of 0. end_update_trial then returns an empty text, and take_recent_update_trial answers false.
  if (!record || !record->is_object()) return std::pair<std::string, std::uint64_t>{"", 0};
  // The type is tested before the text is asked for, so a version stored as a number gives an
  // empty text.
  std::string version = record->value("version", Json("")).is_string() ? record->value("version", "") : "";
  const Json since = record->value("since", Json(nullptr));
  // A negative, fractional or textual start becomes 0, the same as a missing one.
  return std::pair{version, since.is_number_unsigned() ? since.get<std::uint64_t>() : 0};
}

}  // namespace

// None means there was no trial; an empty text means there was one whose version could not be
// read.
std::optional<std::string> end_update_trial(const fs::path& data_dir) {
  std::optional<std::pair<std::string, std::uint64_t>> trial = take_trial(data_dir);
  if (!trial) return std::nullopt;
  return trial->first;
}

// The record is used up even when the answer is false, so a second call finds none.
bool take_recent_update_trial(const fs::path& data_dir, std::uint64_t now) {
  std::optional<std::pair<std::string, std::uint64_t>> trial = take_trial(data_dir);
  if (!trial) return false;
  // With a start of 900 and now at 1000, the trial is recent if the window is at least 100
  // seconds. The future case is tested before the subtraction, which would wrap around on unsigned
  // numbers.
  auto window = static_cast<std::uint64_t>(std::chrono::seconds(kUpdateTrialWindow).count());
  // A start in the future is a clock that was set back: still a trial.
  return trial->second > 0 && (trial->second >= now || now - trial->second <= window);
}

void ReleaseDownloads::keep(const std::string& window, std::uint32_t rid, std::string archive) {
  std::lock_guard lock(mutex_);
  // One kept archive at a time: they are large.
  archives_.clear();
  // Read before the list is cleared: an id found here was dropped while its download ran, so its
  // archive is let go and not kept for a page that gave it up.
  bool closed = closed_.contains({window, rid});
  // Only one download runs at a time, so no other closed id can still be
  // waiting for its archive.
  closed_.clear();
  if (!closed) archives_[{window, rid}] = std::move(archive);
}

void ReleaseDownloads::drop(const std::string& window, std::uint32_t rid) {
  // Declared outside the locked block so that it outlives the lock; other threads need not wait
  // while a large archive is freed.
  std::string freed;
  {
    std::lock_guard lock(mutex_);
    auto it = archives_.find({window, rid});
    if (it != archives_.end()) {
      freed = std::move(it->second);
      archives_.erase(it);
    } else {
      // Its download may still be running. A few ids are plenty: closes
      // come one per release check, and each download ends the list.
      closed_.insert({window, rid});
      // The seventeenth id pushes one out, so the list stays at sixteen.
      if (closed_.size() > kClosedIdsKept) closed_.erase(closed_.begin());
    }
  }
  // `freed` is released here, outside the lock.
}

// Counts the archive kept for a later installation, not one still being downloaded.
std::size_t ReleaseDownloads::held_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& [key, archive] : archives_) bytes += archive.size();
  return bytes;
}

std::optional<std::string> ReleaseDownloads::take(const std::string& window, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = archives_.find({window, rid});
  if (it == archives_.end()) return std::nullopt;
  // Moved out and not copied, as archives are large; the entry is erased at once, so a second take
  // for the same id gives none.
  std::string archive = std::move(it->second);
  archives_.erase(it);
  return archive;
}

void UpdaterComponent::register_commands(host::App&, host::CommandTable& table) {
  // Downloads wait on the update server: the network pool.
  table.add_network("plugin:updater|download", download_command);
  // Installing unpacks and swaps local files without using the network, so it is registered as
  // blocking work and leaves the network pool to downloads.
  table.add_blocking("plugin:updater|install", install_command);
  table.add_network("plugin:updater|download_and_install", download_and_install_command);
}

}  // namespace qm::desktop
