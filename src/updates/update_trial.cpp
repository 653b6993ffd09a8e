#include "updates/update_trial.h"

#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/message_keys.h"
#include "updates/app_update.h"
#include "platform/atomic_file.h"
#include "platform/client_swap.h"
#include "platform/file_read.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;

struct TrialRecord {
  std::string version;
  bool started = false;
  std::uint64_t since = 0;
};

Status write_record(const fs::path& data_dir, const TrialRecord& record) {
  if (record.version.size() > kMaxVersionBytes) {
    return fail(keys::kUpdateManifestInvalid, "version longer than " + std::to_string(kMaxVersionBytes) + " bytes");
  }
  std::string text = dump_json(Json{{"version", record.version}, {"started", record.started}, {"since", record.since}});
  // Unreachable with the version bounded; kept so the two ends can never
  // drift apart unnoticed.
  if (text.size() > kMaxTrialRecordBytes) return fail(keys::kUpdateManifestInvalid, "trial record too long");
  return atomic_write_file(data_dir / kUpdateTrialFile, text);
}

// The record; none when there is none. One that cannot be read is a
// record of no version, never started.
std::optional<TrialRecord> read_record(const fs::path& data_dir) {
  auto text = platform::read_regular_file(data_dir / kUpdateTrialFile, kMaxTrialRecordBytes);
  if (!text) {
    if (text.error().failure == platform::FileReadFailure::kMissing) return std::nullopt;
    return TrialRecord{};
  }
  Result<Json> json = parse_json_strict(*text, JsonLimits{.max_depth = 4});
  if (!json || !json->is_object()) return TrialRecord{};
  TrialRecord record;
  if (auto v = json->find("version"); v != json->end() && v->is_string()) record.version = v->get<std::string>();
  if (auto s = json->find("started"); s != json->end() && s->is_boolean()) record.started = s->get<bool>();
  if (auto t = json->find("since"); t != json->end() && t->is_number_unsigned()) record.since = t->get<std::uint64_t>();
  return record;
}

// One version in two spellings ("v1.2.3", "1.2.3") is the same client.
bool same_version(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  return !a.empty() && a == b;
}

void remove_record(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kUpdateTrialFile, ec);
}

void remove_staged_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Archives of downloads and installs that a kill cut short.
void remove_leftover_archives(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPackageFilePrefix)) continue;
    std::error_code removed;
    if (fs::remove(it->path(), removed)) spdlog::info("removed {} left by an interrupted update", name);
  }
}

}  // namespace

Status record_installed_update(const fs::path& data_dir, const std::string& version) {
  return write_record(data_dir, TrialRecord{version, false, 0});
}

Status begin_update_trial(const fs::path& data_dir, const std::string& version, std::uint64_t now) {
  return write_record(data_dir, TrialRecord{version, true, now});
}

bool start_update_trial(const fs::path& data_dir, const fs::path& installed, const std::string& running_version,
                        std::uint64_t now) {
  remove_leftover_archives(data_dir);
  fs::path staged = platform::staging_dir_for(installed);
  std::optional<TrialRecord> record = read_record(data_dir);
  std::error_code ec;
  if (!record || !same_version(record->version, running_version)) {
    // No update went in (or it was put back): what a cut-short install
    // staged is of no use.
    if (record) remove_record(data_dir);
    if (fs::exists(fs::symlink_status(staged, ec))) {
      spdlog::info("removing {}, left by an interrupted update", staged.string());
      remove_staged_tree(staged);
    }
    return false;
  }
  // This is the new client. A swap cut short between the exchange and the
  // keeping of the old client left that one in the staging folder.
  if (fs::is_directory(fs::symlink_status(staged, ec))) {
    fs::path previous = platform::previous_dir_for(installed);
    remove_staged_tree(previous);
    fs::rename(staged, previous, ec);
    if (ec) spdlog::warn("could not keep the previous client: {}", ec.message());
  }
  if (Status begun = begin_update_trial(data_dir, running_version, now); !begun) {
    spdlog::warn("the update's trial could not be recorded: {}", begun.error().describe());
    return false;
  }
  return true;
}

std::optional<std::string> end_update_trial(const fs::path& data_dir) {
  std::optional<TrialRecord> record = read_record(data_dir);
  if (!record) return std::nullopt;
  remove_record(data_dir);
  return record->version;
}

bool take_started_update_trial(const fs::path& data_dir, std::uint64_t now) {
  std::optional<TrialRecord> record = read_record(data_dir);
  if (!record || !record->started) return false;
  remove_record(data_dir);
  auto window = static_cast<std::uint64_t>(std::chrono::seconds(kUpdateTrialWindow).count());
  // A start in the future is a clock that was set back: still a trial.
  return record->since > 0 && (record->since >= now || now - record->since <= window);
}

bool take_installed_update(const fs::path& data_dir) {
  std::optional<TrialRecord> record = read_record(data_dir);
  if (!record) return false;
  remove_record(data_dir);
  return !record->version.empty();
}

}  // namespace qm::desktop
