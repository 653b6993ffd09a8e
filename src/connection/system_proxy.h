#pragma once

// The system proxy in "system" mode: the user's own Internet Settings values
// are kept in "proxy-backup.json" before the client points the system proxy
// at the core's local port, and put back from that file alone, so a later
// run restores what a crashed one left.
//
// The record and its file format are in proxy_backup.h.
//
// Thread rules: both operations run on the caller's thread, which holds the
// record's lock; restore takes the LogBuffer's lock inside (the record first). Nothing
// locks the desktop's values against other programs: the read-back in apply
// and the ownership test in restore are the only guard.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings.h"
#include "settings/proxy_backup.h"

namespace qm {

struct ConnectionRecord;

// "127.0.0.1:<port>".
std::string own_proxy_server(std::uint16_t port);

// Reads the user's values (and the store's own entries where it keeps them,
// see InternetSettingsKey::save_entries), keeps them in `backup_path` unless
// a backup is already there (an earlier one that was never restored holds
// the user's real values), then, as one batch of changes, sets ProxyServer =
// own_proxy_server(port), ProxyOverride = kOwnProxyOverride, removes
// AutoConfigURL when one was set and sets ProxyEnable = 1; notifies, and
// reads back; two attempts. Answers the fresh
// snapshot (not the file's content). Errors:
//   the store's text             the values cannot be opened (nothing changed),
//                                or the backup's directory entry cannot be
//                                examined or the backup not written (values
//                                unchanged);
//   {"key":"native.systemProxyApplyFailed","values":{"error":<last failure>}}
//                                both attempts failed, the failure being the
//                                store's text or "native.systemProxyMismatch";
//                                the values may be partly set, the backup stays.
// The backup is written with the atomic writer (mode 0600), flushed.
// Apply is keep_proxy_backup, then point_system_proxy.
Result<ProxyBackup> apply_system_proxy(platform::InternetSettings& settings, const std::filesystem::path& backup_path,
                                       std::uint16_t port);

// The first half of apply, which a connect runs while its core starts: the
// snapshot of the user's values and, unless a backup is there already, the
// backup written with `write` and flushed (WriteFlush::kDurable) before it
// answers. `written` tells whether this call wrote it. Errors: those of
// apply's first line. Reads the store only.
struct KeptProxyBackup {
  ProxyBackup snapshot;
  bool written = false;
};
Result<KeptProxyBackup> keep_proxy_backup(platform::InternetSettings& settings, const std::filesystem::path& backup_path,
                                          std::uint16_t port, const AtomicFileWriter& write);

// The second half: the batch of changes, the notification and the read-back,
// two attempts, against `snapshot` (which says whether AutoConfigURL goes).
// Errors: the store's text when it cannot be opened;
// "native.systemProxyApplyFailed" as for apply.
Status point_system_proxy(platform::InternetSettings& settings, const ProxyBackup& snapshot, std::uint16_t port);

// Puts the backed-up values back (the store's saved entries exactly, when
// the backup has them and the store takes them; else the four values as
// one batch) when ProxyServer still holds the client's own value or the
// user's old one, else leaves the values alone; then
// deletes the backup and logs "log.systemProxyRestored" or
// "log.systemProxyLeftAlone". Uses only `record.proxy_backup_path` and
// `record.logs`. Success without any access when the record has no backup path
// or no backup file exists. A backup that is not valid, or cannot be read,
// is renamed aside to "<name>.<YYYYmmdd-HHMMSS>.invalid" and logged with
// {"key":"log.proxyBackupQuarantined","values":{"path":...,"reason":...}}:
// success, the values untouched, so one damaged file cannot block every
// later connect. Errors:
//   {"key":"native.proxyBackupReadFailed","values":{"error":...}}  unreadable
//                                and could not be moved aside;
//   "native.proxyBackupInvalid"  invalid and could not be moved aside;
//   {"key":"native.systemProxyRestoreFailed","values":{"error":...}}  two
//                                failed attempts; the backup stays;
//   the system's text            the backup could not be deleted after the
//                                values were restored.
Status restore_system_proxy(platform::InternetSettings& settings, ConnectionRecord& record);

// The same operations for the callers that hold only the record: apply on
// `settings` (the record's ConnectionDeps::internet_settings, which the
// shell chooses), restore on the record's own. Without a store, apply fails
// with "native.systemProxyUnavailable". Restore then succeeds without any
// change: a backup file there was made on another desktop (a crashed run
// under GNOME, this session under XFCE), is kept for the next session on
// that desktop and logged as "native.systemProxyUnavailable"; failing here
// would block every connect, manual mode's too.
Result<ProxyBackup> apply_system_proxy(platform::InternetSettings* settings, const std::filesystem::path& backup_path,
                                       std::uint16_t port);
Status restore_system_proxy(ConnectionRecord& record);

}  // namespace qm
