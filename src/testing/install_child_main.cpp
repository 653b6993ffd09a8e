// A client's road through an update, in one process as the real one takes
// it (the restart is an exec, so the pid stays): install the release, then
// start as the new client (its trial begins), do some set-up, end the
// trial. The update tests kill it at any moment of that road.
//
//   quenmoor-install-child INSTALLED DATA ARCHIVE OFFERED RUNNING
//
// Prints "ready" once it is about to install; exits 0 at the end of the
// road, 1 when the install was refused.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/strings.h"
#include "updates/app_install.h"
#include "platform/elevator.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  namespace fs = std::filesystem;
  qm::desktop::InstallTarget target{argv[1], "quenmoor", argv[2]};
  std::printf("ready\n");
  std::fflush(stdout);
  if (qm::Status installed = qm::desktop::install_release(target, argv[3], argv[4], argv[5]); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().describe().c_str());
    return 1;
  }
  // The restart: the client now installed starts and tells its version.
  auto version = qm::platform::run_captured({(target.installed / "quenmoor").string(), "--version"}, std::nullopt,
                                            std::chrono::seconds(30), 256);
  if (!version) return 3;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  qm::desktop::start_update_trial(target.data_dir, target.installed, std::string(qm::trim(version->output)),
                                  static_cast<std::uint64_t>(now.count()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the set-up
  qm::desktop::end_update_trial(target.data_dir);
  return 0;
}
