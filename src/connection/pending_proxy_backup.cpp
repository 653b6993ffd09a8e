#include "connection/pending_proxy_backup.h"

#include <unistd.h>

#include <cerrno>

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connection_record.h"
#include "platform/thread_name.h"

namespace qm {

namespace {

std::future<Result<KeptProxyBackup>> ready(Result<KeptProxyBackup> value) {
  std::promise<Result<KeptProxyBackup>> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

}  // namespace

PendingProxyBackup start_proxy_backup(ConnectionRecord& record) {
  PendingProxyBackup pending;
  pending.deadline_ = std::chrono::steady_clock::now() + kProxyBackupWriteLimit;
  if (!record.proxy_backup_path) {
    pending.kept_ = ready(fail(keys::kProxyBackupPathUnknown));
    return pending;
  }
  pending.path_ = *record.proxy_backup_path;
  std::shared_ptr<platform::InternetSettings> settings = record.deps.internet_settings;
  if (!settings) {
    pending.kept_ = ready(fail(keys::kSystemProxyUnavailable, "no Internet Settings store given"));
    return pending;
  }
  auto promise = std::make_shared<std::promise<Result<KeptProxyBackup>>>();
  pending.kept_ = promise->get_future();
  auto keep = [promise, settings, path = pending.path_, port = record.network.proxy_port, write = record.deps.write_file] {
    try {
      promise->set_value(keep_proxy_backup(*settings, path, port, write));
    } catch (const std::exception& e) {
      promise->set_value(fail(keys::kSystemProxyUnavailable, e.what()));
    }
  };
  // No thread to spare (or the client is ending): the backup is written
  // here, as it would be without a core to wait for.
  if (!record.deps.tasks->start([keep](std::stop_token) {
        platform::name_this_thread("qm-proxy-backup");
        keep();
      })) {
    keep();
  }
  return pending;
}

Result<ProxyBackup> PendingProxyBackup::take() {
  if (!kept_.valid()) return fail(keys::kProxyBackupPathUnknown);
  if (kept_.wait_until(deadline_) != std::future_status::ready) {
    // The write may still land; a backup found later holds the user's values
    // and is put back and removed like any other.
    kept_ = {};
    return fail(keys::kFileWriteFailed, "the proxy backup was not written in time: " + path_.string());
  }
  Result<KeptProxyBackup> kept = kept_.get();
  if (!kept) return fail(std::move(kept.error()));
  return std::move(kept->snapshot);
}

void PendingProxyBackup::discard() {
  if (!kept_.valid()) return;
  if (kept_.wait_until(deadline_) != std::future_status::ready) {
    kept_ = {};
    return;
  }
  Result<KeptProxyBackup> kept = kept_.get();
  if (kept && kept->written) ::unlink(path_.c_str());
}

PendingProxyBackup::~PendingProxyBackup() { discard(); }

}  // namespace qm
