#pragma once

// Installing, removing and querying the privileged TUN service. The client
// does not register the service itself: it runs the service program with
// administrator rights ("--install <manifest>" or "--uninstall") through the
// Elevator, then waits until the service answers.
//
// The install manifest {"core","core_sha256","credentials"} carries the key,
// so it lives in a directory made for this install alone (mkdtemp, 0700,
// file 0600), removed on every path. The key file "tun-service.json" is
// written (0600) before the elevated step and stays when that step fails.
//
// Locks: the TUN operation lock is tried first (install, uninstall and every
// connect exclude each other); what runs is read from the connection's
// published view.
//
// Thread rules: blocking (the user's answer to the elevation request, then
// up to the start wait); run on a blocking worker.

#include <filesystem>

#include "base/result.h"
#include "connection/connection_view.h"
#include "system_tools/system_tools.h"

namespace qm {

// Whether the running connection lets the service be touched now, read
// from the connection's published view before the task runs:
// kPoisonedLockText, or the refusals named below.
enum class TunTouch { kInstall, kUninstall };
Status tun_touch_allowed(const ConnectionView& connection, TunTouch touch);

// `allowed` is tun_touch_allowed's answer for kInstall (kUninstall below).
// Errors: "native.tunInstallInProgress", kPoisonedLockText,
// "native.disconnectToInstallTun" (a core hosted by the service, or a mode
// switch pending), the locator's, the digest's and the writers' texts,
// "native.elevationFailed" {error}, "native.tunServiceOperationIncomplete"
// (declined, failed or a non-zero exit), "native.tunServiceInstalledNotStarted".
Result<TunServiceStatus> install_tun_service_task(const std::filesystem::path& key_file, const Status& allowed,
                                                  const SystemTools& tools);

// Errors: "tun.busy", kPoisonedLockText, "native.disconnectToUninstallTun"
// (any core), the locator's text, the elevation's as above, the system's
// text when the key file cannot be removed.
Result<TunServiceStatus> uninstall_tun_service_task(const std::filesystem::path& key_file, const Status& allowed,
                                                    const SystemTools& tools);

// Runs `program` `flag` [`extra`] elevated; success only for exit code 0.
Status run_service_program_elevated(platform::Elevator& elevator, const std::filesystem::path& program,
                                    std::string_view flag, const std::filesystem::path* extra);

// A fresh private directory under `root` (".tmp" and 6 random characters,
// mode 0700), removed with its content when the object goes.
class PrivateTempDir {
 public:
  static Result<PrivateTempDir> make(const std::filesystem::path& root);
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qm
