#include "shell/crash_recovery.h"

#include <memory>
#include <optional>

#include "connection/connection_state.h"
#include "host/args.h"
#include "shell/shell_commands.h"
#include "tun/tun_service.h"

namespace qm {

Result<bool> take_crash_recovery_body(watchdog::Guard& guard, CoreLock& core, const TunSessionWait& wait_released) {
  if (!guard.take_reconnect_after_crash()) return false;
  std::optional<std::filesystem::path> key_file;
  {
    CoreGuard locked = core.lock();
    if (locked.poisoned()) return fail(kPoisonedLockText);
    // The user connected before the front end asked: nothing to recover.
    if (locked->core) return false;
    key_file = locked->tun_key_path;
  }
  std::optional<std::filesystem::path> existing = existing_path(key_file);
  if (!existing) return true;
  RETURN_IF_ERROR(wait_released(*existing));
  return true;
}

Result<Json> take_crash_recovery(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<watchdog::Guard> guard, host::state<watchdog::Guard>(call, "watchdog"));
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  // The record's own channel to the service; it never changes after start.
  std::shared_ptr<TunServiceClient> service = core->lock()->deps.tun_service;
  auto wait_released = [service](const std::filesystem::path& key_file) {
    return wait_tun_session_released(*service, key_file);
  };
  ASSIGN_OR_RETURN(bool recover, take_crash_recovery_body(*guard, *core, wait_released));
  return Json(recover);
}

}  // namespace qm
