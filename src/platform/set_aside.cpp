#include "platform/set_aside.h"

#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm {

namespace {

constexpr std::string_view kOldSuffix = ".old";

// Held from the read of the copy to its replacement: two callers adding at
// once would otherwise each write the copy without the other's entries.
std::mutex& copy_lock() {
  static std::mutex lock;
  return lock;
}

// ISO 8601 with milliseconds in UTC, the form the stored records use.
std::string utc_text(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%s.%03ldZ", base, millis);
  return text;
}

// The byte count of the copy holding `entries` (each already written as
// one line), as compose() writes it.
std::size_t composed_size(const std::deque<std::string>& entries) {
  if (entries.empty()) return 3;
  std::size_t size = 3 + 2;
  for (const std::string& entry : entries) size += entry.size();
  return size + 2 * (entries.size() - 1);
}

std::string compose(const std::deque<std::string>& entries) {
  if (entries.empty()) return "[]\n";
  std::string text = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ",\n";
    text += entries[i];
  }
  text += "\n]\n";
  return text;
}

// What the copy holds now: its entries, or none when there is no copy or
// it could not be used (then `unreadable` is set).
Result<std::vector<Json>> kept_entries(const std::filesystem::path& copy, std::size_t limit, bool& unreadable) {
  unreadable = false;
  auto bytes = platform::read_regular_file(copy, limit);
  if (!bytes) {
    if (bytes.error().failure == platform::FileReadFailure::kMissing) return std::vector<Json>{};
    if (bytes.error().failure == platform::FileReadFailure::kSystem) {
      return fail(keys::kFileReadFailed, copy.string() + ": " + bytes.error().text);
    }
    unreadable = true;
    return std::vector<Json>{};
  }
  Result<Json> parsed = parse_json_strict(*bytes);
  if (!parsed || !parsed->is_array()) {
    unreadable = true;
    return std::vector<Json>{};
  }
  return std::vector<Json>(parsed->begin(), parsed->end());
}

}  // namespace

std::filesystem::path set_aside_path(const std::filesystem::path& file) {
  return file.parent_path() / (file.stem().string() + std::string(kSetAsideSuffix));
}

Result<std::vector<Json>> read_set_aside(const std::filesystem::path& file, std::size_t limit) {
  auto bytes = platform::read_regular_file(set_aside_path(file), limit);
  if (!bytes) {
    if (bytes.error().failure == platform::FileReadFailure::kMissing) return std::vector<Json>{};
    return fail(keys::kFileReadFailed, set_aside_path(file).string() + ": " + bytes.error().text);
  }
  ASSIGN_OR_RETURN(Json parsed, parse_json_strict(*bytes));
  if (!parsed.is_array()) return fail(keys::kJsonInvalid, "not an array");
  return std::vector<Json>(parsed.begin(), parsed.end());
}

Result<SetAside> set_records_aside(const std::filesystem::path& file, const std::vector<Json>& records,
                                   const SetAsideOptions& options) {
  SetAside answer{set_aside_path(file), 0, 0};
  if (records.empty()) return answer;

  std::string when = utc_text(options.now.value_or(std::chrono::system_clock::now()));
  std::string from = file.filename().string();
  std::deque<std::string> fresh;
  for (const Json& record : records) {
    Json entry{{"setAsideAt", when}, {"from", from}, {"record", record}};
    if (!options.reason.empty()) entry["reason"] = options.reason;
    fresh.push_back(dump_json(entry));
  }
  if (composed_size(fresh) > options.limit) {
    return fail(keys::kFileTooLarge, answer.path.string());
  }

  std::lock_guard<std::mutex> hold(copy_lock());
  bool unreadable = false;
  ASSIGN_OR_RETURN(std::vector<Json> kept, kept_entries(answer.path, options.limit, unreadable));
  if (unreadable) {
    // The damaged copy still holds what earlier cleanings kept: it moves
    // out of the way whole instead of being written over.
    std::filesystem::path old = answer.path;
    old += std::string(kOldSuffix);
    if (::rename(answer.path.c_str(), old.c_str()) != 0) {
      int err = errno;
      return fail(file_write_error(err, "move " + answer.path.string() + " aside"));
    }
  }

  std::deque<std::string> entries;
  for (const Json& entry : kept) entries.push_back(dump_json(entry));
  std::size_t old_count = entries.size();
  for (std::string& entry : fresh) entries.push_back(std::move(entry));
  while (answer.dropped < old_count && composed_size(entries) > options.limit) {
    entries.pop_front();
    ++answer.dropped;
  }
  RETURN_IF_ERROR(atomic_write_file(answer.path, compose(entries)));
  answer.count = records.size();
  return answer;
}

}  // namespace qm
