#include "connection/connection_lifetime.h"

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connection.h"
#include "connection/connection_record.h"
#include "connection/core_process.h"
#include "connection/settled_lock.h"
#include "connection/system_proxy.h"
#include "host/app.h"
#include "host/state_store.h"

namespace qm {

std::shared_ptr<ConnectionRecordLock> manage_connection(host::AppBuilder& builder, ConnectionDeps deps) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record(std::move(deps));
  auto interrupt = std::make_shared<ConnectInterrupt>(share_interrupt(*record));
  std::shared_ptr<LogBuffer> logs;
  std::shared_ptr<PublishedConnection> published;
  {
    LockedConnectionRecord locked = lock_connection_record(*record);
    logs = locked->logs;
    published = locked->published;
    // The application's one board: the pages' documents and the record's
    // profile are counted on the same.
    locked->revisions = builder.revisions();
  }
  builder.manage(record).manage(interrupt).manage(logs).manage(published);
  return record;
}

std::shared_ptr<ConnectionRecordLock> managed_connection(const host::StateStore& state) { return state.get<ConnectionRecordLock>(); }

void report_supervisor_failure(ConnectionRecord& record, const std::string& error) {
  append_log(record, message_with_values(keys::kRecoverySupervisorFailed, {{"error", Json(error)}}));
}

void prepare_connection(ConnectionRecordLock& record, const ConnectionFiles& files,
                        const std::optional<std::string>& supervisor_failure) {
  LockedConnectionRecord locked = lock_connection_record(record);
  append_log(*locked, keys::kLogLogRetention);
  // Once per run, here: a page that loads or reloads joins a run already
  // under way and has nothing to announce.
  append_log(*locked, keys::kLogClientStarted);
  locked->intent_path = files.intent;
  if (supervisor_failure) report_supervisor_failure(*locked, *supervisor_failure);
  locked->proxy_backup_path = files.proxy_backup;
  locked->tun_key_path = files.tun_key;
  locked->own_core_record_path = files.own_core_record;
  if (Status restored = restore_system_proxy(*locked); !restored) append_log(*locked, restored.error().text());
  Result<NetworkSettings> network = read_network_settings(files.network_settings);
  if (!network) {
    append_log(*locked, network.error().text());
    // Kept at once, so the user finds the copy named before any save, and
    // the save only finds it kept.
    Result<std::optional<std::filesystem::path>> kept = keep_unusable_network_settings(files.network_settings);
    if (kept && *kept) append_log(*locked, network_settings_kept_text(**kept));
  } else {
    locked->network = std::move(*network);
  }
  // A killed run's core may still serve the proxy port; it goes before
  // anything else can connect through it.
  end_leftover_core(*locked);
}

void stop_connection_at_exit(ConnectionRecordLock& record) {
  // The interrupt ends an operation's wait at once; its clean-up comes first.
  LockedConnectionRecord locked = lock_settled(record);
  // A holder that failed left the record in some state; stopping is still
  // the best thing to do with it, only the guard release is left out.
  (void)stop_connection(*locked, !locked.poisoned());
  // The core is stopped, so its output readers see their pipes end; the
  // scan and the egress check end at their stop. None takes the record's lock.
  locked->deps.tasks->stop_and_join();
}

}  // namespace qm
