#include "updates/app_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <spdlog/spdlog.h>

#include "base/app_identity.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "updates/release_archive.h"
#include "host/app.h"
#include "host/args.h"
#include "host/command_table.h"
#include "net/http_client.h"
#include "platform/atomic_file.h"
#include "platform/client_swap.h"
#include "platform/elevator.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgressEvent = "updater://progress";
constexpr std::size_t kProgressBytes = 256 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::size_t kVersionOutputLimit = 512;
constexpr int kDownloadRedirects = 5;
constexpr std::size_t kClosedIdsKept = 16;

// Gathers the pieces of a download into a few reports a second, so a fast
// download does not flood the page with one event per network read.
class ProgressGate {
 public:
  explicit ProgressGate(const DownloadProgress& report) : report_(report) {}

  void add(std::size_t bytes) {
    pending_ += bytes;
    if (pending_ >= kProgressBytes || Clock::now() - last_ >= kProgressInterval) flush();
  }
  void flush() {
    if (pending_ == 0 || !report_) return;
    report_(Json{{"event", "Progress"}, {"chunkLength", pending_}});
    pending_ = 0;
    last_ = Clock::now();
  }

 private:
  const DownloadProgress& report_;
  std::size_t pending_ = 0;
  Clock::time_point last_ = Clock::now();
};

std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The names directly in `dir`; nothing when it cannot be listed.
std::optional<std::set<std::string>> entry_names(const fs::path& dir) {
  std::error_code ec;
  std::set<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

// Whether the unpacked release may take the installed folder's place.
Status check_release(const InstallTarget& target, const fs::path& staged) {
  std::error_code ec;
  fs::path executable = staged / target.executable;
  if (!fs::is_regular_file(fs::symlink_status(executable, ec)) ||
      (fs::status(executable, ec).permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return fail(keys::kUpdatePackageInvalid, "the release has no executable " + target.executable);
  }
  std::optional<std::set<std::string>> release = entry_names(staged);
  std::optional<std::set<std::string>> installed = entry_names(target.installed);
  if (!release || !installed) return fail(keys::kUpdateNotInstalled, "cannot list " + target.installed.string());
  for (const std::string& name : *installed) {
    if (!release->contains(name)) return fail(keys::kUpdateNotInstalled, "not part of the release: " + name);
  }
  return {};
}

// A version as the text of its parts, a leading "v" dropped: what two
// reports of one version have in common.
std::string_view bare_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// The unpacked client must be the release that was offered: a genuine but
// older archive behind a manifest that claims a newer version is refused
// here, before anything is swapped.
Status check_reported_version(const InstallTarget& target, const fs::path& staged, const std::string& offered,
                              const std::string& running) {
  std::vector<std::string> argv = {(staged / target.executable).string(), "--version"};
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionQueryTimeout);
  Result<platform::ElevatedResult> run = platform::run_captured(argv, std::nullopt, limit, kVersionOutputLimit);
  if (!run) return fail(keys::kUpdatePackageInvalid, "the release's client does not start: " + run.error().describe());
  if (run->outcome == platform::ElevationOutcome::kTimedOut) {
    return fail(keys::kUpdatePackageInvalid, "the release's client does not tell its version");
  }
  std::string output = run->output;
  std::string reported(trim(std::string_view(output).substr(0, output.find('\n'))));
  if (run->status.signalled || run->status.code != 0 || reported.size() > kMaxVersionBytes ||
      !parse_version(reported)) {
    return fail(keys::kUpdatePackageInvalid, "the release's client tells no version: " + std::string(trim(output)));
  }
  if (bare_version(reported) != bare_version(offered)) {
    return fail_with(keys::kUpdateWrongVersion, {{"reported", Json(reported)}, {"offered", Json(offered)}},
                     "the release is " + reported + ", offered " + offered);
  }
  std::optional<Version> current = parse_version(running);
  if (!current || compare_versions(*parse_version(reported), *current) <= 0) {
    return fail_with(keys::kUpdateNotNewer, {{"reported", Json(reported)}, {"current", Json(running)}},
                     "the release " + reported + " is not above " + running);
  }
  return {};
}

Status write_package(int fd, std::string_view bytes) {
  platform::WriteAllOutcome written = platform::write_all(fd, bytes);
  if (written.complete(bytes)) return {};
  return fail(file_write_error(written.error != 0 ? written.error : EIO, "write the update package"));
}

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
  if (rid > UINT32_MAX) return fail(keys::kUpdateNotDownloaded, "no update " + std::to_string(rid));
  std::optional<AvailableUpdate> update = resources->find(call.window, static_cast<std::uint32_t>(rid));
  if (!update) return fail(keys::kUpdateNotDownloaded, "no update " + std::to_string(rid));
  return Picked{config, downloads, std::move(*update), static_cast<std::uint32_t>(rid)};
}

Result<DownloadedArchive> download_for(host::Invoke& call, const Picked& picked, std::chrono::milliseconds timeout) {
  host::App* app = call.app;
  std::uint32_t rid = picked.rid;
  DownloadProgress report = [app, rid](Json event) {
    event["rid"] = rid;
    if (app) app->emit(kProgressEvent, event);
  };
  spdlog::info("downloading the update to {}", picked.update.version);
  Result<DownloadedArchive> archive =
      download_release(*picked.config, picked.update, running_install_target().data_dir, timeout, report);
  if (!archive) spdlog::warn("update download failed: {}", archive.error().describe());
  return archive;
}

Status install_for(const Picked& picked, const DownloadedArchive& archive) {
  InstallTarget target = running_install_target();
  spdlog::info("installing {} into {}", picked.update.version, target.installed.string());
  Status installed = install_release(target, archive.path(), picked.update.version, picked.config->current_version);
  if (!installed) spdlog::error("update installation failed: {}", installed.error().describe());
  return installed;
}

// The page's time-out in milliseconds, within the download's own bound.
Result<std::chrono::milliseconds> timeout_arg(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::uint64_t ms, host::arg<std::uint64_t>(call, "timeout"));
  auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kPackageTimeout);
  if (ms == 0 || ms > static_cast<std::uint64_t>(bound.count())) return bound;
  return std::chrono::milliseconds(ms);
}

Result<Json> download_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(Picked picked, pick(call));
  ASSIGN_OR_RETURN(std::chrono::milliseconds timeout, timeout_arg(call));
  std::unique_lock busy(picked.downloads->busy(), std::try_to_lock);
  if (!busy) return fail(keys::kConnectionBusy, "an update is being installed");
  ASSIGN_OR_RETURN(DownloadedArchive archive, download_for(call, picked, timeout));
  picked.downloads->keep(call.window, picked.rid, std::move(archive));
  return Json(nullptr);
}

Result<Json> install_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(Picked picked, pick(call));
  std::unique_lock busy(picked.downloads->busy(), std::try_to_lock);
  if (!busy) return fail(keys::kConnectionBusy, "an update is being installed");
  std::optional<DownloadedArchive> archive = picked.downloads->take(call.window, picked.rid);
  if (!archive) return fail(keys::kUpdateNotDownloaded, "update " + std::to_string(picked.rid) + " not downloaded");
  RETURN_IF_ERROR(install_for(picked, *archive));
  return Json(nullptr);
}

Result<Json> download_and_install_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(Picked picked, pick(call));
  ASSIGN_OR_RETURN(std::chrono::milliseconds timeout, timeout_arg(call));
  std::unique_lock busy(picked.downloads->busy(), std::try_to_lock);
  if (!busy) return fail(keys::kConnectionBusy, "an update is being installed");
  ASSIGN_OR_RETURN(DownloadedArchive archive, download_for(call, picked, timeout));
  RETURN_IF_ERROR(install_for(picked, archive));
  return Json(nullptr);
}

}  // namespace

DownloadedArchive& DownloadedArchive::operator=(DownloadedArchive&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void DownloadedArchive::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

std::uint64_t DownloadedArchive::size() const {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(path_, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

Result<DownloadedArchive> download_release(const UpdaterConfig& config, const AvailableUpdate& update,
                                           const fs::path& directory, std::chrono::milliseconds timeout,
                                           const DownloadProgress& progress, std::size_t limit) {
  if (!update.download_url.starts_with("https://")) {
    return fail(keys::kUpdateEndpointInsecure, "the package address is not https");
  }
  RETURN_IF_ERROR(create_private_directories(directory));
  // A name of its own, so a second download never meets the first's file;
  // the prefix lets the next start find what a kill left behind.
  fs::path file = directory / (std::string(kPackageFilePrefix) + "-" + platform::random_alphanumeric(12) + ".tar.gz");
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(file_write_error(errno, "create " + file.string()));
  // From here the file is the archive's: every way out below removes it.
  DownloadedArchive archive(file);

  http::Request request;
  request.url = update.download_url;
  request.proxy = update.proxy;
  request.timeout = timeout;
  request.max_redirects = kDownloadRedirects;
  request.ca_file = config.ca_file;
  request.user_agent = "quenmoor/" + config.current_version;
  request.redirect_hook = [](const http::RedirectAttempt& attempt) -> std::optional<std::string> {
    if (!attempt.target.starts_with("https://")) return "redirect to a non-https address";
    return std::nullopt;
  };
  std::size_t received = 0;
  bool over_limit = false;
  Status written;
  PackageDigest digest;
  ProgressGate gate(progress);
  request.head_check = [&](long status, const http::Headers& headers) {
    if (status < 200 || status > 299) return true;  // judged below, with no body read into the archive
    std::optional<std::uint64_t> length = content_length(headers);
    if (length && *length > limit) {
      over_limit = true;
      return false;
    }
    if (progress) progress(Json{{"event", "Started"}, {"contentLength", length ? Json(*length) : Json(nullptr)}});
    return true;
  };
  // Streamed to the file and the digest: memory stays one piece, whatever
  // the size, and nothing is read twice.
  request.body_sink = [&](std::string_view piece) {
    if (received + piece.size() > limit) {
      over_limit = true;
      return false;
    }
    written = write_package(fd.get(), piece);
    if (!written) return false;
    digest.update(piece);
    received += piece.size();
    gate.add(piece.size());
    return true;
  };
  std::expected<http::Response, http::Failure> response = http::perform(request);
  if (!response) return fail(keys::kUpdateFetchFailed, response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail(keys::kUpdateFetchFailed, http::status_text(response->status));
  }
  if (over_limit) return fail(keys::kUpdateTooLarge, "over " + std::to_string(limit) + " bytes");
  if (!written) return fail(written.error());
  if (fd.close() != 0) return fail(file_write_error(errno, "close " + archive.path().string()));
  gate.flush();
  std::optional<PackageDigestBytes> sum = digest.finish();
  if (!sum) return fail(keys::kUpdateSignatureInvalid, "no BLAKE2b");
  // Checked before anything reads the file: an archive that is not the
  // offered release of the application goes with `archive`.
  RETURN_IF_ERROR(verify_update_package_digest(config, update, *sum));
  if (progress) progress(Json{{"event", "Finished"}});
  return archive;
}

Status install_release(const InstallTarget& target, const fs::path& verified_archive, const std::string& offered,
                       const std::string& running) {
  std::error_code ec;
  if (!fs::is_directory(target.installed, ec)) return fail(keys::kUpdateNotInstalled, target.installed.string());
  fs::path staged = platform::staging_dir_for(target.installed);
  // An earlier try that was cut short may have left its staging folder.
  remove_tree(staged);
  Status unpacked = unpack_release_archive(verified_archive, staged);
  if (unpacked) unpacked = check_release(target, staged);
  if (unpacked) unpacked = check_reported_version(target, staged, offered, running);
  // Said before the swap, so that a kill right after it still finds the
  // new client expected; a start of the old one drops the record.
  if (unpacked) unpacked = record_installed_update(target.data_dir, offered);
  if (!unpacked) {
    remove_tree(staged);
    return unpacked;
  }
  if (Status swapped = platform::swap_in_client(target.installed, staged); !swapped) {
    // Whether the exchange happened or not, the next start sorts it out
    // by the version it runs (start_update_trial).
    return swapped;
  }
  return {};
}

InstallTarget running_install_target() {
  fs::path executable = platform::launched_executable();
  return {executable.parent_path(), executable.filename().string(),
          platform::resolve_app_dirs(kAppIdentifier).data};
}

void ReleaseDownloads::keep(const std::string& window, std::uint32_t rid, DownloadedArchive archive) {
  std::lock_guard lock(mutex_);
  archives_.clear();
  bool closed = closed_.contains({window, rid});
  // Only one download runs at a time, so no other closed id can still be
  // waiting for its archive.
  closed_.clear();
  if (!closed) archives_.insert_or_assign(std::pair{window, rid}, std::move(archive));
}

void ReleaseDownloads::drop(const std::string& window, std::uint32_t rid) {
  DownloadedArchive freed;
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
      if (closed_.size() > kClosedIdsKept) closed_.erase(closed_.begin());
    }
  }
  // `freed` removes its file here, outside the lock.
}

std::uint64_t ReleaseDownloads::held_bytes() {
  std::lock_guard lock(mutex_);
  std::uint64_t bytes = 0;
  for (const auto& [key, archive] : archives_) bytes += archive.size();
  return bytes;
}

std::optional<DownloadedArchive> ReleaseDownloads::take(const std::string& window, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = archives_.find({window, rid});
  if (it == archives_.end()) return std::nullopt;
  DownloadedArchive archive = std::move(it->second);
  archives_.erase(it);
  return archive;
}

void UpdaterComponent::register_commands(host::App&, host::CommandTable& table) {
  // Downloads wait on the update server: the network pool.
  table.add_network("plugin:updater|download", download_command);
  table.add_blocking("plugin:updater|install", install_command);
  table.add_network("plugin:updater|download_and_install", download_and_install_command);
}

}  // namespace qm::desktop
