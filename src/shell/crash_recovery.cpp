/*
 * Answers, at most once per relaunch, whether the front end should reconnect after a crash. The
 * command handler collects the exit marker, the published connection and the service client, then
 * passes them to a body that receives the service wait as a function. The body goes in a fixed
 * order: one-shot flag, connection view, key file, and last the wait.
 */
#include "shell/crash_recovery.h"

#include <memory>
#include <optional>

#include "base/poison_mutex.h"
#include "connection/connection_state.h"
#include "host/args.h"
#include "shell/shell_commands.h"
#include "system_tools/system_tools.h"
#include "tun_client/tun_service.h"

namespace qm {

Result<bool> take_crash_recovery_body(watchdog::ExitMarker& exit_marker, const PublishedConnection& connection,
                                      const TunSessionWait& wait_released) {
  // Taken before the other checks, so each later return, errors included, has already used up the
  // flag.
  if (!exit_marker.take_reconnect_after_crash()) return false;
  std::shared_ptr<const ConnectionView> view = connection.read();
  if (view->poisoned) return fail(kPoisonedLockText);
  // The user connected before the front end asked: nothing to recover.
  bool settled = view->phase == ConnectionState::kIdle || view->phase == ConnectionState::kFailed;
  if (view->core_running || !settled) return false;
  std::optional<std::filesystem::path> existing = existing_path(view->tun_key_path);
  if (!existing) return true;
  RETURN_IF_ERROR(wait_released(*existing));
  return true;
}

Result<Json> take_crash_recovery(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<watchdog::ExitMarker> exit_marker, host::state<watchdog::ExitMarker>(call, "watchdog"));
  ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  // The connection's own channel to the service (shared with the system
  // tools); it never changes after start.
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  std::shared_ptr<TunServiceClient> service = tools->tun_service;
  // Holds the shared pointer by value, so the client stays alive for as long as the function does.
  auto wait_released = [service](const std::filesystem::path& key_file) {
    return wait_tun_session_released(*service, key_file);
  };
  ASSIGN_OR_RETURN(bool recover, take_crash_recovery_body(*exit_marker, *connection, wait_released));
  return Json(recover);
}

}  // namespace qm
