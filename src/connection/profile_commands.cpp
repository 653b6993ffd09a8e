#include "connection/profile_commands.h"

#include <memory>
#include <string>
#include <system_error>

#include "base/app_identity.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connection.h"
#include "connection/connection_commands.h"
#include "connection/locked_command.h"
#include "host/args.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Signing out ends the connection the way a disconnect does, TUN guard
// released included: no traffic stays blocked for a profile that is gone.
Status cleared_connection_stop(ConnectionRecord& core) { return stop_connection(core, true); }

fs::path data_directory() { return platform::resolve_app_dirs(kAppIdentifier).data; }

Result<Json> store_profile_command(host::Invoke& call, ProfileStore kind) {
  ASSIGN_OR_RETURN(std::string config, host::arg<std::string>(call, "config"));
  ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> core, host::state<ConnectionRecordLock>(call, "state"));
  RETURN_IF_ERROR(store_profile(*core, data_directory(), config, kind));
  return Json(nullptr);
}

}  // namespace

Status store_profile(PoisonMutex<ConnectionRecord>& core, const fs::path& data_dir, std::string_view config, ProfileStore kind) {
  RETURN_IF_ERROR(create_private_directories(data_dir));
  fs::path file = data_dir / kProfileFile;
  auto [state, locked] = core.try_lock();
  if (!locked) return fail(keys::kConnectionBusy);
  ConnectionRecord& record = **locked;
  if (kind == ProfileStore::kSave && record.state != ConnectionState::kIdle &&
      record.state != ConnectionState::kFailed) {
    return fail(keys::kDisconnectToSaveProfile);
  }
  ASSIGN_OR_RETURN(std::string text, validate_core_config_text(config, record.network));
  RETURN_IF_ERROR(atomic_write_file(file, text));
  record.profile_path = file;
  if (kind == ProfileStore::kSave) record.message = keys::kSubscriptionSaved;
  append_log(record, keys::kLogProfileSaved);
  return {};
}

Status clear_stored_profile(LockedConnectionRecord locked, const StopConnection& stop) {
  if (locked.poisoned()) return fail(kPoisonedLockText);
  ConnectionRecord& record = *locked;
  RETURN_IF_ERROR(stop(record));
  if (record.profile_path) {
    std::error_code ec;
    fs::file_status status = fs::status(*record.profile_path, ec);
    if (!ec && fs::exists(status)) {
      fs::remove(*record.profile_path, ec);
      if (ec) return fail(keys::kCommandFailed, io_error_text(ec) + ": " + record.profile_path->string());
    }
    record.profile_path.reset();
  }
  record.message = keys::kSignedOutProfileCleared;
  append_log(record, keys::kLogSignedOut);
  return {};
}

Result<Json> save_profile(host::Invoke& call) { return store_profile_command(call, ProfileStore::kSave); }

Result<Json> mirror_profile(host::Invoke& call) { return store_profile_command(call, ProfileStore::kMirror); }

boost::asio::awaitable<Result<Json>> clear_profile(host::Invoke& call) {
  return with_core_lock(call, [](LockedConnectionRecord locked) -> Result<Json> {
    RETURN_IF_ERROR(clear_stored_profile(std::move(locked), cleared_connection_stop));
    return Json(nullptr);
  });
}

}  // namespace qm
