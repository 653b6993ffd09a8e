/*
 * Keeps the proxy values in one JSON file, guarded by a lock file beside it. A FileKey holds no
 * values of its own: a read takes the shared lock and parses the file afresh, while a change takes
 * the exclusive lock, loads, edits the map in memory and hands the whole text to the writer. The
 * lock must span both load and write, or two processes could undo each other's changes. Keys and
 * store share one State, so a key stays usable after its store object is gone.
 */
#include "platform/internet_settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/messages.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

using Values = std::map<std::string, RawValue, std::less<>>;

// A store larger than this is not one the client wrote.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// These names are the file format. parse_value and serialize_store both go through this table, so
// a type without a row would be written with an empty name that the next load refuses.
constexpr std::pair<ValueType, std::string_view> kTypeNames[] = {
    {ValueType::kDword, "dword"},         {ValueType::kDwordBigEndian, "dword_be"},
    {ValueType::kString, "sz"},           {ValueType::kExpandString, "expand_sz"},
    {ValueType::kMultiString, "multi_sz"}, {ValueType::kBinary, "binary"},
};

Error invalid(std::string_view reason) {
  return Error{keys::kSystemProxySettingsInvalid, fmt::format("internet settings file: {}", reason)};
}

// The lock lasts as long as the descriptor: closing it drops the flock.
Result<UniqueFd> lock_store(const fs::path& path, bool exclusive) {
  // The lock sits on a file of its own because a flock belongs to the opened file, not to its
  // name: once the writer replaces the store, a lock on the old file would no longer hold back
  // anyone who opens the new one.
  fs::path lock_path = path;
  lock_path += ".lock";
  if (exclusive) RETURN_IF_ERROR(create_private_directories(path.parent_path()));
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT && !exclusive) return UniqueFd(-1);  // no directory: nothing stored yet
  if (fd < 0) return fail(file_write_error(errno, "open " + lock_path.string()));
  UniqueFd locked(fd);
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return fail(system_error(errno, keys::kSystemProxyUnavailable, "lock " + lock_path.string()));
  }
  return locked;
}

// The store's text; empty when there is none yet. The path may be a link
// (a test points the store anywhere), but what it names must be a file.
Result<std::string> read_whole(const fs::path& path) {
  auto bytes = read_regular_file(path, kMaxFileBytes, FinalLink::kFollow);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().failure) {
    case FileReadFailure::kMissing:
      return std::string();
    case FileReadFailure::kTooLarge:
      return fail(invalid("larger than 16 MiB"));
    case FileReadFailure::kNotRegular:
      return fail(invalid("not a regular file"));
    case FileReadFailure::kSystem:
      break;
  }
  return fail(keys::kFileReadFailed, path.string() + ": " + bytes.error().text);
}

// Two digits make one byte, high half first: "ff" gives 15 * 16 + 15 = 255. Upper case is refused,
// so a byte string has exactly one spelling in the file.
Result<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail(invalid("odd hex length"));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail(invalid("data is not lower-case hex"));
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Result<RawValue> parse_value(const Json& item) {
  // Two members in all, with both of these present, leaves no room for an unknown third.
  if (!item.is_object() || item.size() != 2 || !item.contains("type") || !item.contains("data")) {
    return fail(invalid("a value must be {\"data\":...,\"type\":...}"));
  }
  const Json& type = item["type"];
  const Json& data = item["data"];
  if (!type.is_string() || !data.is_string()) return fail(invalid("type and data must be texts"));
  RawValue value;
  bool known = false;
  for (const auto& [t, name] : kTypeNames) {
    if (type.get<std::string>() == name) {
      value.type = t;
      known = true;
    }
  }
  if (!known) return fail(invalid("unknown type " + type.get<std::string>()));
  ASSIGN_OR_RETURN(value.bytes, from_hex(data.get<std::string>()));
  return value;
}

Result<Values> parse_store(std::string_view text) {
  Values values;
  // Empty text is not JSON, so it is handled before the parser: a missing or blank file means no
  // values.
  if (trim(text).empty()) return values;
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(invalid(parsed.error().detail));
  const Json& doc = *parsed;
  if (!doc.is_object() || doc.size() != 1 || !doc.contains("values") || !doc["values"].is_object()) {
    return fail(invalid("expected {\"values\":{...}}"));
  }
  for (const auto& [name, item] : doc["values"].items()) {
    ASSIGN_OR_RETURN(RawValue value, parse_value(item));
    values.emplace(name, std::move(value));
  }
  return values;
}

std::string serialize_store(const Values& values) {
  Json items = Json::object();
  for (const auto& [name, value] : values) {
    std::string_view type_name;
    for (const auto& [t, n] : kTypeNames) {
      if (t == value.type) type_name = n;
    }
    items[name] = Json{{"data", to_hex(value.bytes)}, {"type", std::string(type_name)}};
  }
  return dump_json(Json{{"values", std::move(items)}});
}

// Callers hold the store lock, shared or exclusive, while this runs.
Result<Values> load(const fs::path& path) {
  ASSIGN_OR_RETURN(std::string text, read_whole(path));
  return parse_store(text);
}

}  // namespace

struct InternetSettingsFile::State {
  fs::path path;
  FileWriter writer;
  std::atomic<std::uint64_t> settings_changed{0};
  std::atomic<std::uint64_t> refreshes{0};
};

namespace {

class FileKey : public InternetSettingsKey {
 public:
  FileKey(std::shared_ptr<InternetSettingsFile::State> state, KeyAccess access)
      : state_(std::move(state)), access_(access) {}

  Result<std::optional<RawValue>> read(std::string_view name) override {
    // Named so that it lives to the end of the call; an unnamed result would drop the lock before
    // the load.
    ASSIGN_OR_RETURN(UniqueFd lock, lock_store(state_->path, false));
    ASSIGN_OR_RETURN(Values values, load(state_->path));
    auto it = values.find(name);
    if (it == values.end()) return std::optional<RawValue>();
    return std::optional<RawValue>(it->second);
  }

  Status write(std::string_view name, const RawValue& value) override {
    const ValueChange one{name, value};
    return change(std::span(&one, 1));
  }

  Status remove(std::string_view name) override {
    // missing_ok stays false, so removing an absent value reports kValueNotFound.
    const ValueChange one{name, std::nullopt};
    return change(std::span(&one, 1));
  }

  // The whole batch is one load, one rewrite of the file and one flush:
  // a connect under load pays for one fsync, not one per value.
  Status change(std::span<const ValueChange> changes) override {
    // The edits touch only the loaded map. If the second change of a batch fails, the error leaves
    // edit_store before the writer runs, so the first is not stored either.
    return edit_store([&](Values& values) -> Status {
      for (const ValueChange& c : changes) {
        if (c.value) {
          values.insert_or_assign(std::string(c.name), *c.value);
          continue;
        }
        auto it = values.find(c.name);
        if (it != values.end()) {
          values.erase(it);
        } else if (!c.missing_ok) {
          return fail(kValueNotFound);
        }
      }
      return {};
    });
  }

 private:
  // The steps depend on their order. The access check comes before any lock file or directory is
  // made, and the load happens under the exclusive lock so that it sees the last writer's result.
  // A file that does not parse ends the call before the writer can replace it, and the lock is
  // held until the writer has returned.
  template <class Edit>
  Status edit_store(Edit&& edit) {
    if (access_ != KeyAccess::kReadWrite) return fail(keys::kSystemProxySettingsReadOnly, "opened for reading only");
    ASSIGN_OR_RETURN(UniqueFd lock, lock_store(state_->path, true));
    ASSIGN_OR_RETURN(Values values, load(state_->path));
    RETURN_IF_ERROR(edit(values));
    return state_->writer(state_->path, serialize_store(values));
  }

  std::shared_ptr<InternetSettingsFile::State> state_;
  KeyAccess access_;
};

}  // namespace

InternetSettingsFile::InternetSettingsFile(fs::path path, FileWriter writer) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->writer = std::move(writer);
}

InternetSettingsFile::~InternetSettingsFile() = default;

Result<std::unique_ptr<InternetSettingsKey>> InternetSettingsFile::open(KeyAccess access) {
  // A damaged store is reported at once, as a registry key that cannot be
  // opened would be, rather than halfway through a change.
  ASSIGN_OR_RETURN(UniqueFd lock, lock_store(state_->path, false));
  // The values are thrown away, as this only proves that the file parses. The lock ends on return
  // and the key loads again on each call, so the file may have changed by then.
  RETURN_IF_ERROR(load(state_->path));
  return std::unique_ptr<InternetSettingsKey>(std::make_unique<FileKey>(state_, access));
}

// Only counted: this store has no desktop service to tell.
void InternetSettingsFile::notify(Notification what) {
  (what == Notification::kSettingsChanged ? state_->settings_changed : state_->refreshes).fetch_add(1);
}

std::uint64_t InternetSettingsFile::notification_count(Notification what) const {
  return (what == Notification::kSettingsChanged ? state_->settings_changed : state_->refreshes).load();
}

const fs::path& InternetSettingsFile::path() const { return state_->path; }

}  // namespace qm::platform
