/*
 * Puts the TUN service on the machine or takes it off by running its program elevated. Both tasks
 * take the TUN operation lock first, then honour the answer of tun_touch_allowed, which the caller
 * worked out beforehand, then locate the program and run it. Installing writes the manifest and
 * the key file before that run and polls the service's status after it; uninstalling deletes the
 * key file only once the run has succeeded.
 */
#include "system_tools/tun_install.h"

#include <stdlib.h>

#include <cerrno>
#include <thread>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/atomic_file.h"
#include "sidecar/sidecar_locator.h"
#include "tun_protocol/digest.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kStartPoll{200};

Result<fs::path> locate(const SystemTools& tools, std::string_view name) {
  return tools.locate_sidecar ? tools.locate_sidecar(name) : locate_sidecar(name);
}

}  // namespace

Status tun_touch_allowed(const ConnectionView& connection, TunTouch touch) {
  if (connection.poisoned) return fail(kPoisonedLockText);
  // Installing is refused only for a hosted core or a pending switch, uninstalling for any running
  // core: a core running beside the client blocks the second but not the first.
  if (touch == TunTouch::kInstall && (connection.core_hosted || connection.switch_pending)) {
    return fail(keys::kDisconnectToInstallTun);
  }
  if (touch == TunTouch::kUninstall && connection.core_running) return fail(keys::kDisconnectToUninstallTun);
  return {};
}

Result<PrivateTempDir> PrivateTempDir::make(const fs::path& root) {
  std::string pattern = (root / ".tmpXXXXXX").string();
  // mkdtemp makes the directory with mode 0700 under a name nobody could
  // have prepared, and fails rather than reuse an existing one.
  // The system's text (English) goes to the log; the page shows its own words.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(keys::kCommandFailed, io_error_text(errno) + ": " + pattern);
  return PrivateTempDir(pattern);
}

PrivateTempDir::~PrivateTempDir() {
  // A moved-from object has an empty path, so only the last owner removes the directory. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Status run_service_program_elevated(platform::Elevator& elevator, const fs::path& program, std::string_view flag,
                                    const fs::path* extra) {
  platform::ElevatedCommand command;
  command.argv = {program.string(), std::string(flag)};
  if (extra) command.argv.push_back(extra->string());
  Result<platform::ElevatedResult> ran = elevator.run(command);
  if (!ran) return fail_with(keys::kElevationFailed, {{"error", Json(ran.error().text())}});
  // A result from the elevator is not yet success: a declined request, a death by signal and a
  // non-zero code all arrive here as ordinary results.
  if (ran->outcome != platform::ElevationOutcome::kExited || ran->status.signalled || ran->status.code != 0) {
    return fail(keys::kTunServiceOperationIncomplete, ran->output);
  }
  return {};
}

Result<TunServiceStatus> install_tun_service_task(const fs::path& key_file, const Status& allowed,
                                                  const SystemTools& tools) {
  Result<TunOperationLock> operation = lock_tun_service();
  if (!operation) return fail(keys::kTunInstallInProgress);
  RETURN_IF_ERROR(allowed);
  ASSIGN_OR_RETURN(fs::path service, locate(tools, kTunServiceSidecarName));
  ASSIGN_OR_RETURN(fs::path core_program, locate(tools, kCoreSidecarName));
  // A valid key is kept across repairs; a missing or corrupt one is replaced.
  Result<TunKey> existing = read_tun_credentials(key_file);
  TunKey key = existing ? *existing : new_service_key();

  // `temp` lives until the function returns, so the manifest is still there while the elevated
  // program runs.
  ASSIGN_OR_RETURN(PrivateTempDir temp, PrivateTempDir::make(tools.temp_root));
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(core_program));
  Json manifest{{"core", core_program.string()}, {"core_sha256", digest}, {"credentials", tun_credentials_to_json(key)}};
  fs::path manifest_file = temp.path() / "install.json";
  RETURN_IF_ERROR(atomic_write_file(manifest_file, dump_json(manifest)));
  RETURN_IF_ERROR(write_tun_credentials(key_file, key));
  RETURN_IF_ERROR(run_service_program_elevated(*tools.elevator, service, "--install", &manifest_file));

  auto deadline = std::chrono::steady_clock::now() + tools.start_wait;
  for (;;) {
    // The status is read before the clock is checked, so even a start_wait of zero gets one look.
    TunServiceStatus status = read_tun_service_status(*tools.tun_service, key_file);
    if (status.ready) return status;
    if (std::chrono::steady_clock::now() > deadline) return fail(keys::kTunServiceInstalledNotStarted);
    std::this_thread::sleep_for(kStartPoll);
  }
}

Result<TunServiceStatus> uninstall_tun_service_task(const fs::path& key_file, const Status& allowed,
                                                    const SystemTools& tools) {
  Result<TunOperationLock> operation = lock_tun_service();
  if (!operation) return fail(keys::kTunBusy);
  RETURN_IF_ERROR(allowed);
  ASSIGN_OR_RETURN(fs::path service, locate(tools, kTunServiceSidecarName));
  RETURN_IF_ERROR(run_service_program_elevated(*tools.elevator, service, "--uninstall", nullptr));
  std::error_code ec;
  // fs::remove answers false with no error when the file is already gone; that counts as removed.
  if (!fs::remove(key_file, ec) && ec) return fail(keys::kCommandFailed, io_error_text(ec) + ": " + key_file.string());
  return TunServiceStatus{false, false, false, keys::kTunTunServiceUninstalled};
}

}  // namespace qm
