#include "platform/internet_settings_kde.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "platform/file_read.h"
#include "platform/kconfig_text.h"
#include "platform/paths.h"
#include "platform/proxy_server_text.h"
#include "platform/session_bus.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = kKdeProxyGroup;
constexpr std::string_view kProxyType = "ProxyType";
constexpr std::string_view kNoProxyFor = "NoProxyFor";
constexpr std::string_view kReversedException = "ReversedException";
constexpr std::string_view kScript = "Proxy Config Script";
constexpr std::array<std::string_view, kProxyProtocolCount> kProtocolKeys = {"httpProxy", "httpsProxy", "socksProxy"};
constexpr std::array<std::string_view, kProxyProtocolCount> kProtocolSchemes = {"http", "http", "socks"};
// Every entry a change may touch: what must not be locked, and what the
// saved entries hold.
constexpr std::array<std::string_view, 7> kWrittenKeys = {kProxyType, "httpProxy", "httpsProxy", "socksProxy",
                                                          kNoProxyFor, kReversedException, kScript};

constexpr int kManual = 1;
constexpr int kScriptType = 2;
constexpr std::string_view kEntriesStore = "kioslaverc";
// Seven lines of a settings file; anything larger was not written by us.
constexpr std::size_t kMaxSavedBytes = 64u << 10;

struct KioslavercFile {
  KConfigText text;
  bool exists = false;
  bool remove = false;  // an edit asks for the file to go
};

Result<KioslavercFile> load_kioslaverc(const fs::path& path) {
  auto bytes = read_regular_file(path, KConfigText::kMaxBytes, FinalLink::kFollow);
  if (!bytes) {
    if (bytes.error().failure == FileReadFailure::kMissing) return KioslavercFile{};
    if (bytes.error().failure == FileReadFailure::kTooLarge) return fail(keys::kFileTooLarge, path.string());
    return fail(keys::kFileReadFailed, path.string() + ": " + bytes.error().text);
  }
  auto parsed = KConfigText::parse(*bytes);
  if (!parsed) return fail(parsed.error().key, fmt::format("{}: {}", path.string(), parsed.error().detail));
  return KioslavercFile{std::move(*parsed), true};
}

int kde_proxy_type(const KConfigText& text) {
  std::string value = text.value(kGroup, kProxyType).value_or("");
  std::string_view digits = trim(value);
  int type = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
  return ec == std::errc() && end == digits.data() + digits.size() ? type : 0;
}

// "http://host port", "socks://[::1] 1080", "http://host:port/", "host:port".
ProxyEndpoint read_endpoint(const KConfigText& text, int protocol) {
  std::string value = text.value(kGroup, kProtocolKeys[protocol]).value_or("");
  std::string_view rest = trim(value);
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {};
  int default_port = kDefaultProxyPorts[protocol];
  if (std::size_t space = rest.find(' '); space != std::string_view::npos) {
    std::string_view port_text = trim(rest.substr(space + 1));
    std::string_view host = trim(rest.substr(0, space));
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    int port = default_port;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) port = default_port;
    return {std::string(host), port};
  }
  auto endpoint = parse_proxy_endpoint(rest, default_port);
  // Something KIO would not read either: shown as it is, never dropped, so
  // the conflict check still names it.
  return endpoint ? *endpoint : ProxyEndpoint{std::string(rest), default_port};
}

ProxyEndpoints read_endpoints(const KConfigText& text) {
  ProxyEndpoints eps;
  for (int p = 0; p < kProxyProtocolCount; ++p) eps[p] = read_endpoint(text, p);
  return eps;
}

std::string kde_address(std::string_view scheme, const ProxyEndpoint& e) {
  bool v6 = e.host.find(':') != std::string::npos;
  return v6 ? fmt::format("{}://[{}] {}", scheme, e.host, e.port) : fmt::format("{}://{} {}", scheme, e.host, e.port);
}

std::vector<std::string> no_proxy_hosts(const KConfigText& text) {
  std::vector<std::string> hosts;
  for (const std::string& host : split(text.value(kGroup, kNoProxyFor).value_or(""), ',')) {
    if (!trim(host).empty()) hosts.emplace_back(trim(host));
  }
  return hosts;
}

std::string kde_joined(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// An entry that exists is cleared; one that does not stays missing.
void kde_clear_entry(KConfigText& text, std::string_view key) {
  if (text.entry_line(kGroup, key)) text.set_value(kGroup, key, "");
}

std::unexpected<Error> kde_locked(std::string_view setting, const fs::path& file) {
  return fail_with(keys::kDesktopProxyLocked, {{"setting", Json(setting)}, {"file", Json(file.string())}},
                   "KConfig keeps the entry immutable ([$i])");
}

Status check_not_locked(const KConfigText& text, const fs::path& file) {
  if (text.file_immutable()) return kde_locked(kKdeProxyGroup, file);
  if (text.group_immutable(kGroup)) return kde_locked(kKdeProxyGroup, file);
  for (std::string_view key : kWrittenKeys) {
    if (text.entry_immutable(kGroup, key)) return kde_locked(key, file);
  }
  return {};
}

std::optional<RawValue> kde_read(const KConfigText& text, std::string_view name) {
  int type = kde_proxy_type(text);
  if (name == kProxyEnable) return number_value(type == kManual ? 1 : 0);
  if (name == kAutoConfigUrl) {
    if (type != kScriptType) return std::nullopt;
    return text_value(text.value(kGroup, kScript).value_or(""));
  }
  std::string out;
  if (name == kProxyServer) out = compose_proxy_server(read_endpoints(text), SingleAddress::kEveryProtocol);
  if (name == kProxyOverride) out = kde_joined(no_proxy_hosts(text), ';');
  if (out.empty()) return std::nullopt;
  return text_value(out);
}

Status kde_write(KConfigText& text, std::string_view name, const RawValue& value) {
  if (name == kProxyEnable) {
    std::optional<std::uint32_t> n = read_number(value);
    if (!n) return fail(keys::kSystemProxySettingsInvalid, "ProxyEnable must be a number");
    if (*n != 0) {
      text.set_value(kGroup, kProxyType, std::to_string(kManual));
    } else if (kde_proxy_type(text) == kManual) {
      text.set_value(kGroup, kProxyType, "0");
    }
    return {};
  }
  std::optional<std::string> written = read_text(value);
  if (!written) return fail(keys::kSystemProxySettingsInvalid, fmt::format("{} must be a text", name));
  if (written->find('\n') != std::string::npos) return fail(keys::kSystemProxySettingsInvalid, "a line feed in a proxy setting");
  if (name == kProxyServer) {
    ASSIGN_OR_RETURN(ProxyEndpoints eps, parse_proxy_server(*written, SingleAddress::kEveryProtocol));
    for (int p = 0; p < kProxyProtocolCount; ++p) {
      if (eps[p].host.empty()) {
        kde_clear_entry(text, kProtocolKeys[p]);
      } else {
        text.set_value(kGroup, kProtocolKeys[p], kde_address(kProtocolSchemes[p], eps[p]));
      }
    }
    return {};
  }
  if (name == kProxyOverride) {
    std::vector<std::string> hosts;
    for (const std::string& host : split(*written, ';')) {
      if (!trim(host).empty()) hosts.emplace_back(trim(host));
    }
    text.set_value(kGroup, kNoProxyFor, kde_joined(hosts, ','));
    if (trim(text.value(kGroup, kReversedException).value_or("")) == "true") {
      text.set_value(kGroup, kReversedException, "false");
    }
    return {};
  }
  if (name == kAutoConfigUrl) {
    text.set_value(kGroup, kScript, *written);
    text.set_value(kGroup, kProxyType, std::to_string(kScriptType));
    return {};
  }
  return fail(keys::kSystemProxySettingsInvalid, fmt::format("no KDE proxy setting for {}", name));
}

Status kde_remove(KConfigText& text, std::string_view name) {
  if (name == kProxyEnable) return kde_write(text, name, number_value(0));
  if (!kde_read(text, name)) return fail(kValueNotFound);
  if (name == kProxyServer) {
    for (std::string_view key : kProtocolKeys) kde_clear_entry(text, key);
  } else if (name == kProxyOverride) {
    kde_clear_entry(text, kNoProxyFor);
  } else if (name == kAutoConfigUrl) {
    text.set_value(kGroup, kProxyType, "0");
  }
  return {};
}

// The saved entries: what was there before the first change, exactly.
struct SavedEntries {
  bool file = false;
  bool group = false;
  bool blank_before = false;  // adding the group put a blank line before it
  bool line_feed = true;      // the file ended with a line feed
  std::vector<std::pair<std::string_view, std::optional<std::string>>> lines;
};

std::string serialize_entries(const KioslavercFile& loaded) {
  Json lines = Json::object();
  for (std::string_view key : kWrittenKeys) {
    auto line = loaded.text.entry_line(kGroup, key);
    lines[std::string(key)] = line ? Json(*line) : Json(nullptr);
  }
  return dump_json(Json{{"store", std::string(kEntriesStore)},
                        {"file", loaded.exists},
                        {"group", loaded.text.has_group(kGroup)},
                        {"blank_before", !loaded.text.ends_with_blank_line()},
                        {"line_feed", loaded.text.ends_with_line_feed()},
                        {"lines", std::move(lines)}});
}

Error invalid_entries(std::string_view why) {
  return Error{keys::kSystemProxySettingsInvalid, fmt::format("saved kioslaverc entries: {}", why)};
}

// Checked as outside input: the backup file is the user's to edit, and a
// line that is not the entry it is saved for would write anything.
Result<std::optional<SavedEntries>> parse_entries(std::string_view saved) {
  if (saved.size() > kMaxSavedBytes) return fail(invalid_entries("too large"));
  auto parsed = parse_json_strict(saved);
  if (!parsed) return fail(invalid_entries(parsed.error().detail));
  const Json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("store") || !doc["store"].is_string() ||
      doc["store"].get<std::string>() != kEntriesStore) {
    return std::optional<SavedEntries>();
  }
  SavedEntries out;
  for (auto [name, flag] : {std::pair{"file", &out.file}, std::pair{"group", &out.group},
                            std::pair{"blank_before", &out.blank_before}, std::pair{"line_feed", &out.line_feed}}) {
    if (!doc.contains(name) || !doc[name].is_boolean()) return fail(invalid_entries(fmt::format("{} is not a flag", name)));
    *flag = doc[name].get<bool>();
  }
  if (!doc.contains("lines") || !doc["lines"].is_object()) return fail(invalid_entries("no lines"));
  const Json& lines = doc["lines"];
  for (std::string_view key : kWrittenKeys) {
    std::string name(key);
    if (!lines.contains(name)) return fail(invalid_entries(fmt::format("{} is missing", name)));
    const Json& line = lines[name];
    if (line.is_null()) {
      out.lines.emplace_back(key, std::nullopt);
      continue;
    }
    if (!line.is_string()) return fail(invalid_entries(fmt::format("{} is not a text", name)));
    std::string text = line.get<std::string>();
    auto entry = KConfigText::entry_key(text);
    if (text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos || !entry || entry->key != key ||
        entry->translated) {
      return fail(invalid_entries(fmt::format("{} is not a line of that entry", name)));
    }
    out.lines.emplace_back(key, std::move(text));
  }
  if (lines.size() != kWrittenKeys.size()) return fail(invalid_entries("unknown entries"));
  return std::optional<SavedEntries>(std::move(out));
}

// The file a change replaces: a symbolic link (a dotfile manager's) keeps
// pointing at it.
fs::path kde_written_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

class KdeSettings : public InternetSettings, public std::enable_shared_from_this<KdeSettings> {
 public:
  KdeSettings(KdeProxyFiles files, FileWriter writer, std::function<void()> announce)
      : files_(std::move(files)), writer_(std::move(writer)), announce_(std::move(announce)) {}

  Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) override;

  void notify(Notification what) override {
    if (what == Notification::kSettingsChanged && announce_) announce_();
    (what == Notification::kSettingsChanged ? settings_changed_ : refreshes_).fetch_add(1);
  }

  std::uint64_t notification_count(Notification what) const override {
    return (what == Notification::kSettingsChanged ? settings_changed_ : refreshes_).load();
  }

  Result<std::optional<RawValue>> read(std::string_view name) {
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(KioslavercFile loaded, load_kioslaverc(files_.user));
    return kde_read(loaded.text, name);
  }

  // The whole batch is checked, made and written once, or not at all.
  Status change(std::span<const ValueChange> changes) {
    return edit([&](KioslavercFile& loaded) -> Status {
      for (const ValueChange& c : changes) {
        Status done = c.value ? kde_write(loaded.text, c.name, *c.value) : kde_remove(loaded.text, c.name);
        if (!done && !(c.missing_ok && !c.value && done.error().key == kValueNotFound)) return done;
      }
      return {};
    });
  }

  Result<std::optional<std::string>> save_entries() {
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(KioslavercFile loaded, load_kioslaverc(files_.user));
    return std::optional<std::string>(serialize_entries(loaded));
  }

  Result<bool> restore_entries(std::string_view saved_text) {
    ASSIGN_OR_RETURN(std::optional<SavedEntries> saved, parse_entries(saved_text));
    if (!saved) return false;
    RETURN_IF_ERROR(edit([&](KioslavercFile& loaded) -> Status {
      KConfigText& text = loaded.text;
      for (const auto& [key, line] : saved->lines) {
        if (line) {
          text.set_line(kGroup, key, *line);
        } else {
          text.remove_entry(kGroup, key);
        }
      }
      if (!saved->group && text.remove_group_if_empty(kGroup, saved->blank_before) && !saved->line_feed) {
        text.set_ends_with_line_feed(false);
      }
      // The file was not there and nothing else came into it since.
      if (!saved->file && text.empty()) loaded.remove = true;
      return {};
    }));
    return true;
  }

  // Refuses keys of the system's files or ours that KConfig keeps as they
  // are: a write there would look done and be ignored by every reader.
  Status check_writable() {
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(KioslavercFile loaded, load_kioslaverc(files_.user));
    return check_all(loaded.text);
  }

 private:
  Status check_all(const KConfigText& user) {
    for (const fs::path& system : files_.system) {
      // A system file that cannot be read locks nothing we could know of.
      if (auto loaded = load_kioslaverc(system); loaded && loaded->exists) RETURN_IF_ERROR(check_not_locked(loaded->text, system));
    }
    return check_not_locked(user, files_.user);
  }

  template <class Edit>
  Status edit(Edit&& make) {
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(KioslavercFile loaded, load_kioslaverc(files_.user));
    RETURN_IF_ERROR(check_all(loaded.text));
    const std::string before = loaded.text.text();
    RETURN_IF_ERROR(make(loaded));
    if (loaded.remove) {
      fs::path path = kde_written_path(files_.user);
      if (loaded.exists && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(file_write_error(errno, "remove " + path.string()));
      }
      return {};
    }
    std::string after = loaded.text.text();
    if (loaded.exists ? after == before : loaded.text.empty()) return {};
    return writer_(kde_written_path(files_.user), after);
  }

  KdeProxyFiles files_;
  FileWriter writer_;
  std::function<void()> announce_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> settings_changed_{0};
  std::atomic<std::uint64_t> refreshes_{0};
};

class KdeKey : public InternetSettingsKey {
 public:
  KdeKey(std::shared_ptr<KdeSettings> settings, KeyAccess access) : settings_(std::move(settings)), access_(access) {}
  Result<std::optional<RawValue>> read(std::string_view name) override { return settings_->read(name); }
  Status write(std::string_view name, const RawValue& value) override {
    const ValueChange one{name, value};
    return change(std::span(&one, 1));
  }
  Status remove(std::string_view name) override {
    const ValueChange one{name, std::nullopt};
    return change(std::span(&one, 1));
  }
  Status change(std::span<const ValueChange> changes) override {
    if (access_ != KeyAccess::kReadWrite) return fail(keys::kSystemProxySettingsReadOnly, "opened for reading only");
    return settings_->change(changes);
  }
  Result<std::optional<std::string>> save_entries() override { return settings_->save_entries(); }
  Result<bool> restore_entries(std::string_view saved) override {
    if (access_ != KeyAccess::kReadWrite) return fail(keys::kSystemProxySettingsReadOnly, "opened for reading only");
    return settings_->restore_entries(saved);
  }

 private:
  std::shared_ptr<KdeSettings> settings_;
  KeyAccess access_;
};

Result<std::unique_ptr<InternetSettingsKey>> KdeSettings::open(KeyAccess access) {
  // A damaged or locked file is reported here, before anything is read or
  // changed, as a registry key that cannot be opened would be.
  if (access == KeyAccess::kReadWrite) {
    RETURN_IF_ERROR(check_writable());
  } else {
    std::lock_guard lock(mutex_);
    RETURN_IF_ERROR(load_kioslaverc(files_.user));
  }
  return std::unique_ptr<InternetSettingsKey>(std::make_unique<KdeKey>(shared_from_this(), access));
}

}  // namespace

KdeProxyFiles kde_proxy_files_from_environment() {
  KdeProxyFiles files;
  files.user = xdg_base_dirs().config_home / "kioslaverc";
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  for (const std::string& dir : split(list, ':')) {
    // Relative entries are invalid by the base directory rules.
    if (!dir.empty() && dir.front() == '/') files.system.push_back(fs::path(dir) / "kioslaverc");
  }
  return files;
}

void announce_kde_proxy_change() {
  Status sent = emit_session_signal("/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "");
  if (!sent) spdlog::debug("KDE programs were not told of the proxy change: {}", sent.error().describe());
}

std::shared_ptr<InternetSettings> open_kde_internet_settings(KdeProxyFiles files, FileWriter writer,
                                                             std::function<void()> announce) {
  return std::make_shared<KdeSettings>(std::move(files), std::move(writer), std::move(announce));
}

}  // namespace qm::platform
