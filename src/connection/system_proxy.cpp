#include "connection/system_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log_buffer.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connection_record.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm {

namespace {

namespace fs = std::filesystem;
using platform::InternetSettingsKey;
using platform::KeyAccess;
using platform::Notification;

constexpr const char* kInvalidKey = keys::kProxyBackupInvalid;

std::optional<std::string> read_text_value(InternetSettingsKey& key, std::string_view name) {
  auto value = key.read(name);
  if (!value || !*value) return std::nullopt;
  return platform::read_text(**value);
}

std::optional<std::uint32_t> read_number_value(InternetSettingsKey& key, std::string_view name) {
  auto value = key.read(name);
  if (!value || !*value) return std::nullopt;
  return platform::read_number(**value);
}

void notify_desktop(platform::InternetSettings& settings) {
  settings.notify(Notification::kSettingsChanged);
  settings.notify(Notification::kRefresh);
}

// One attempt of apply; answers the failure text.
Status apply_once(platform::InternetSettings& settings, InternetSettingsKey& key, const ProxyBackup& snapshot,
                  const std::string& expected) {
  // One batch: a store kept in a file rewrites it once, not once a value.
  std::vector<platform::ValueChange> changes = {
      {platform::kProxyServer, platform::text_value(expected)},
      {platform::kProxyOverride, platform::text_value(kOwnProxyOverride)},
  };
  if (snapshot.auto_config_url) changes.push_back({platform::kAutoConfigUrl, std::nullopt, true});
  changes.push_back({platform::kProxyEnable, platform::number_value(1)});
  RETURN_IF_ERROR(key.change(changes));
  notify_desktop(settings);
  auto enabled = key.read(platform::kProxyEnable);
  if (!enabled) return fail(enabled.error());
  auto server = key.read(platform::kProxyServer);
  if (!server) return fail(server.error());
  std::optional<std::uint32_t> on = *enabled ? platform::read_number(**enabled) : std::nullopt;
  std::optional<std::string> text = *server ? platform::read_text(**server) : std::nullopt;
  if (on != 1u || text != expected) return fail(keys::kSystemProxyMismatch);
  return {};
}

// An "lstat" that tells "nothing there" apart from "cannot tell".
Result<bool> backup_exists(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(system_error(errno, keys::kProxyBackupReadFailed, "look for " + path.string()));
}

// The whole file; an empty optional when there is none. A backup holds a
// few short values; one past this size was not written by us.
Result<std::optional<std::string>> read_backup(const fs::path& path) {
  constexpr std::size_t kMaxBackupBytes = 1 << 20;
  auto bytes = platform::read_regular_file(path, kMaxBackupBytes, platform::FinalLink::kFollow);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().failure == platform::FileReadFailure::kMissing) return std::optional<std::string>();
  return fail(keys::kFileReadFailed, path.string() + ": " + bytes.error().text);
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// Moves a backup that can never be restored out of the way, under a name no
// earlier quarantine holds.
Result<fs::path> quarantine(const fs::path& path) {
  std::string base = path.string() + "." + utc_stamp();
  fs::path target = base + ".invalid";
  for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) target = fmt::format("{}-{}.invalid", base, n);
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(file_write_error(errno, "move aside to " + target.string()));
  return target;
}

Status quarantine_or(ConnectionRecord& record, const fs::path& path, const std::string& reason, std::string failure) {
  auto moved = quarantine(path);
  if (!moved) return fail(std::move(failure), moved.error().describe());
  append_log(record, message_with_values(keys::kLogProxyBackupQuarantined,
                                         {{"path", Json(moved->string())}, {"reason", Json(reason)}}));
  return {};
}

// One attempt of restore: true when the values were written, false when
// someone else's proxy was found and left alone.
Result<bool> restore_once(platform::InternetSettings& settings, const ProxyBackup& backup) {
  ASSIGN_OR_RETURN(auto key, settings.open(KeyAccess::kReadWrite));
  std::string current = read_text_value(*key, platform::kProxyServer).value_or("");
  if (current != own_proxy_server(backup.owned_port) && current != backup.server.value_or("")) return false;
  bool exact = false;
  if (backup.desktop_entries) {
    ASSIGN_OR_RETURN(exact, key->restore_entries(*backup.desktop_entries));
  }
  if (!exact) {
    // A missing server or bypass list is removed, and a failure to remove
    // one is no failure of the restore.
    std::vector<platform::ValueChange> changes = {
        {platform::kProxyEnable, platform::number_value(backup.enabled)},
        backup.server ? platform::ValueChange{platform::kProxyServer, platform::text_value(*backup.server)}
                      : platform::ValueChange{platform::kProxyServer, std::nullopt, true},
        backup.override_hosts
            ? platform::ValueChange{platform::kProxyOverride, platform::text_value(*backup.override_hosts)}
            : platform::ValueChange{platform::kProxyOverride, std::nullopt, true},
    };
    if (backup.auto_config_url) {
      changes.push_back({platform::kAutoConfigUrl, platform::text_value(*backup.auto_config_url)});
    }
    RETURN_IF_ERROR(key->change(changes));
  }
  notify_desktop(settings);
  return true;
}

}  // namespace

std::string own_proxy_server(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

Result<KeptProxyBackup> keep_proxy_backup(platform::InternetSettings& settings, const fs::path& backup_path,
                                          std::uint16_t port, const AtomicFileWriter& write) {
  // Opened for changes: a store that refuses them fails before a backup is
  // written.
  ASSIGN_OR_RETURN(auto key, settings.open(KeyAccess::kReadWrite));
  KeptProxyBackup kept;
  ProxyBackup& snapshot = kept.snapshot;
  snapshot.owned_port = port;
  snapshot.enabled = read_number_value(*key, platform::kProxyEnable).value_or(0);
  snapshot.server = read_text_value(*key, platform::kProxyServer);
  snapshot.override_hosts = read_text_value(*key, platform::kProxyOverride);
  snapshot.auto_config_url = read_text_value(*key, platform::kAutoConfigUrl);
  ASSIGN_OR_RETURN(snapshot.desktop_entries, key->save_entries());

  // An existing backup is never replaced: it may hold the user's values from
  // a run that set the proxy and never restored it, and the snapshot above
  // would then be our own values.
  ASSIGN_OR_RETURN(bool exists, backup_exists(backup_path));
  if (exists) return kept;
  // Flushed: after a power loss the next start restores from this file
  // alone, so it must be on the disk before the change it undoes is made.
  RETURN_IF_ERROR(write(backup_path, serialize_proxy_backup(snapshot), WriteFlush::kDurable));
  kept.written = true;
  return kept;
}

Status point_system_proxy(platform::InternetSettings& settings, const ProxyBackup& snapshot, std::uint16_t port) {
  ASSIGN_OR_RETURN(auto key, settings.open(KeyAccess::kReadWrite));
  std::string expected = own_proxy_server(port);
  Status attempt = apply_once(settings, *key, snapshot, expected);
  if (!attempt) attempt = apply_once(settings, *key, snapshot, expected);
  if (!attempt) {
    return fail_with(keys::kSystemProxyApplyFailed, {{"error", Json(attempt.error().text())}},
                     attempt.error().detail);
  }
  return {};
}

Result<ProxyBackup> apply_system_proxy(platform::InternetSettings& settings, const fs::path& backup_path,
                                       std::uint16_t port) {
  ASSIGN_OR_RETURN(KeptProxyBackup kept, keep_proxy_backup(settings, backup_path, port, atomic_write_file_flushed));
  RETURN_IF_ERROR(point_system_proxy(settings, kept.snapshot, port));
  return std::move(kept.snapshot);
}

Status restore_system_proxy(platform::InternetSettings& settings, ConnectionRecord& record) {
  if (!record.proxy_backup_path) return {};
  const fs::path& path = *record.proxy_backup_path;
  auto bytes = read_backup(path);
  if (!bytes) {
    std::string failure = message_with_values(keys::kProxyBackupReadFailed, {{"error", Json(bytes.error().text())}});
    return quarantine_or(record, path, bytes.error().text(), std::move(failure));
  }
  if (!*bytes) return {};
  auto backup = parse_proxy_backup(**bytes);
  if (!backup) return quarantine_or(record, path, backup.error().detail, kInvalidKey);

  Result<bool> restored = restore_once(settings, *backup);
  if (!restored) restored = restore_once(settings, *backup);
  if (!restored) {
    return fail_with(keys::kSystemProxyRestoreFailed, {{"error", Json(restored.error().text())}},
                     restored.error().detail);
  }
  if (::unlink(path.c_str()) != 0) return fail(file_write_error(errno, "remove " + path.string()));
  append_log(record, *restored ? keys::kLogSystemProxyRestored : keys::kLogSystemProxyLeftAlone);
  return {};
}

Result<ProxyBackup> apply_system_proxy(platform::InternetSettings* settings, const fs::path& backup_path,
                                       std::uint16_t port) {
  if (!settings) return fail(keys::kSystemProxyUnavailable, "no Internet Settings store given");
  return apply_system_proxy(*settings, backup_path, port);
}

Status restore_system_proxy(ConnectionRecord& record) {
  if (std::shared_ptr<platform::InternetSettings> settings = record.deps.internet_settings) {
    return restore_system_proxy(*settings, record);
  }
  if (!record.proxy_backup_path) return {};
  ASSIGN_OR_RETURN(bool exists, backup_exists(*record.proxy_backup_path));
  if (!exists) return {};
  append_log(record, keys::kSystemProxyUnavailable);
  return {};
}

}  // namespace qm
