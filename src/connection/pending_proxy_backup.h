#pragma once

// The proxy backup of a "system" connect, written while the core starts.
// The backup must be on the disk before the system proxy changes (a start
// after a power loss restores from it alone), and under a busy disk that
// flush is the slowest write of a connect: made beside the core's start,
// which is waited for anyway, it no longer adds to the connect.
//
// Thread rules: started by the connect under the record's lock and taken
// without it (the wait for the flush); the write runs as a task of the record's TaskGroup and owns
// everything it uses, so it may outlive a connect that stopped waiting.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "base/result.h"
#include "connection/system_proxy.h"

namespace qm {

struct ConnectionRecord;

// How long a connect waits for the backup to be on the disk.
inline constexpr std::chrono::seconds kProxyBackupWriteLimit{10};

class PendingProxyBackup {
 public:
  PendingProxyBackup() = default;
  PendingProxyBackup(PendingProxyBackup&&) = default;
  PendingProxyBackup& operator=(PendingProxyBackup&&) = delete;
  // discard() unless taken.
  ~PendingProxyBackup();

  // The snapshot of the user's values once the backup is on the disk (or
  // was there already). Errors: keep_proxy_backup's; "native.fileWriteFailed"
  // when the write did not finish in kProxyBackupWriteLimit;
  // "native.proxyBackupPathUnknown" when none was started. Once.
  Result<ProxyBackup> take();

  // The connect ends before the system proxy changed: a backup this connect
  // wrote holds values nothing changed, and is removed, so the failed
  // connect's clean-up finds nothing to put back. A backup that was there
  // before stays. Waits at most kProxyBackupWriteLimit.
  void discard();

 private:
  friend PendingProxyBackup start_proxy_backup(ConnectionRecord& record);
  std::filesystem::path path_;
  std::future<Result<KeptProxyBackup>> kept_;
  std::chrono::steady_clock::time_point deadline_;
};

// Starts keep_proxy_backup for the record's port, backup path and store,
// with the record's writer. A record without a backup path or a store gets
// a pending backup whose take() fails ("native.proxyBackupPathUnknown",
// "native.systemProxyUnavailable").
PendingProxyBackup start_proxy_backup(ConnectionRecord& record);

}  // namespace qm
