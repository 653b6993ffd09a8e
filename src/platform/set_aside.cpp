#include "platform/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace qm {

namespace {

constexpr std::string_view kOldSuffix = ".old";
constexpr std::string_view kKeptSuffix = ".kept";

std::filesystem::path numbered(const std::filesystem::path& base, std::string_view suffix, std::size_t number) {
  std::string name = base.filename().string() + std::string(suffix);
  if (number > 1) name += "-" + std::to_string(number);
  return base.parent_path() / name;
}

// Renames `from` to `to` unless something is there already (EEXIST then).
// A file system without the no-replace rename gets a look first instead.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat there{};
  if (::lstat(to.c_str(), &there) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Moves the damaged copy whole to the first free damaged-copy name: the
// earlier damaged ones still hold what earlier cleanings kept.
Status move_damaged_copy(const std::filesystem::path& copy) {
  for (std::size_t number = 1; number <= kKeptNames; ++number) {
    if (rename_no_replace(copy, damaged_copy_path(copy, number)) == 0) return {};
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(file_write_error(errno, "move " + copy.string() + " aside"));
  }
  return fail_with(keys::kDamagedCopiesFull, {{"path", Json{{"literal", copy.string()}}}},
                   "every damaged-copy name is taken");
}

// Flushes the directory of `path`, so a new name in it survives a power
// loss as well as the file it names.
void flush_directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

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

Result<SetAside> set_reasoned_records_aside(const std::filesystem::path& file,
                                            const std::vector<SetAsideRecord>& records,
                                            const SetAsideOptions& options) {
  SetAside answer{set_aside_path(file), 0, 0, {}};
  if (records.empty()) return answer;

  std::string when = utc_text(options.now.value_or(std::chrono::system_clock::now()));
  std::string from = file.filename().string();
  // Each record's entry as one line, with its own text for the look-up of
  // the records the copy holds already.
  struct Fresh {
    std::string record;
    std::string entry;
  };
  std::vector<Fresh> fresh;
  std::size_t fitting = composed_size({});
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SetAsideRecord& record = records[i];
    Json entry{{"setAsideAt", when}, {"from", from}, {"record", record.record}};
    const std::string& reason = record.reason.empty() ? options.reason : record.reason;
    if (!reason.empty()) entry["reason"] = reason;
    Fresh item{dump_json(record.record), dump_json(entry)};
    // The copy's size with this entry added: its line and a separator.
    std::size_t with = fitting + item.entry.size() + 2;
    if (with > options.limit) {
      if (!options.keep_what_fits) return fail(keys::kFileTooLarge, answer.path.string());
      answer.left_out.push_back(i);
      continue;
    }
    fitting = with;
    fresh.push_back(std::move(item));
  }

  std::lock_guard<std::mutex> hold(copy_lock());
  bool unreadable = false;
  ASSIGN_OR_RETURN(std::vector<Json> kept, kept_entries(answer.path, options.limit, unreadable));
  if (unreadable) RETURN_IF_ERROR(move_damaged_copy(answer.path));

  // What the copy holds from this file already: a retried save or a
  // cleaning at every start brings the same records again. When all of
  // them are held nothing is written; otherwise this call's records are
  // the newest entries, each once, and an earlier entry of one of them
  // gives way to it.
  auto record_of = [&from](const Json& entry) -> std::optional<std::string> {
    if (!entry.is_object() || !entry.contains("record") || entry.value("from", Json()) != from) return std::nullopt;
    return dump_json(entry["record"]);
  };
  std::set<std::string> held;
  for (const Json& entry : kept) {
    if (std::optional<std::string> record = record_of(entry)) held.insert(std::move(*record));
  }
  std::set<std::string> ours;
  std::deque<std::string> added;
  bool news = false;
  for (Fresh& item : fresh) {
    if (!ours.insert(item.record).second) continue;
    news = news || !held.contains(item.record);
    added.push_back(std::move(item.entry));
  }
  answer.count = fresh.size();
  if (!news) return answer;

  // The oldest go first: what stays is a run of the newest.
  std::deque<std::string> entries;
  std::size_t size = composed_size(added);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::optional<std::string> record = record_of(*it);
    if (record && ours.contains(*record)) continue;
    std::string line = dump_json(*it);
    if (size + line.size() + 2 > options.limit) {
      for (; it != kept.rend(); ++it) {
        std::optional<std::string> gone = record_of(*it);
        if (!gone || !ours.contains(*gone)) ++answer.dropped;
      }
      break;
    }
    size += line.size() + 2;
    entries.push_front(std::move(line));
  }
  for (std::string& line : added) entries.push_back(std::move(line));
  RETURN_IF_ERROR(atomic_write_file(answer.path, compose(entries)));
  return answer;
}

Result<SetAside> set_records_aside(const std::filesystem::path& file, const std::vector<Json>& records,
                                   const SetAsideOptions& options) {
  std::vector<SetAsideRecord> reasoned;
  reasoned.reserve(records.size());
  for (const Json& record : records) reasoned.push_back({record, {}});
  return set_reasoned_records_aside(file, reasoned, options);
}

Error refusal_after_set_aside(Error refused, const SetAside& kept) {
  if (kept.count == 0) return refused;
  return Error{keys::kSaveRefusedAfterSetAside, std::move(refused.detail),
               {{"reason", refused.text()},
                {"count", kept.count},
                {"file", Json{{"literal", kept.path.filename().string()}}}}};
}

std::filesystem::path damaged_copy_path(const std::filesystem::path& copy, std::size_t number) {
  return numbered(copy, kOldSuffix, number);
}

std::filesystem::path kept_whole_path(const std::filesystem::path& file, std::size_t number) {
  return numbered(file, kKeptSuffix, number);
}

Result<std::optional<std::filesystem::path>> keep_file_whole(const std::filesystem::path& file) {
  struct stat own{};
  if (::lstat(file.c_str(), &own) != 0) {
    if (errno == ENOENT) return std::optional<std::filesystem::path>();
    return fail(file_write_error(errno, "look at " + file.string()));
  }
  std::lock_guard<std::mutex> hold(copy_lock());
  // A start that kept this very file before finds it under its name.
  for (std::size_t number = 1; number <= kKeptNames; ++number) {
    std::filesystem::path name = kept_whole_path(file, number);
    struct stat other{};
    if (::lstat(name.c_str(), &other) == 0 && other.st_dev == own.st_dev && other.st_ino == own.st_ino) {
      return std::optional<std::filesystem::path>(name);
    }
  }
  for (std::size_t number = 1; number <= kKeptNames; ++number) {
    std::filesystem::path name = kept_whole_path(file, number);
    if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, name.c_str(), 0) == 0) {
      flush_directory_of(name);
      return std::optional<std::filesystem::path>(name);
    }
    if (errno != EEXIST) return fail(file_write_error(errno, "keep " + file.string() + " as " + name.string()));
  }
  return fail(file_write_error(EEXIST, "every kept name beside " + file.string() + " is taken"));
}

}  // namespace qm
