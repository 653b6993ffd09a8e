#include "shell/restart.h"

#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "base/messages.h"
#include "updates/update_trial.h"
#include "platform/autostart.h"
#include "platform/client_swap.h"
#include "platform/paths.h"
#include "shell/watchdog.h"

namespace qm {

void ProcessComponent::register_commands(host::App&, host::CommandTable& table) {
  table.add_sync("plugin:process|restart", [this](host::Invoke& call) -> Result<Json> {
    spdlog::info("restart asked for by the page");
    requested_ = true;
    // The answer goes out first; the loop then ends as on any exit.
    call.app->exit(0);
    return Json(nullptr);
  });
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args, bool headless) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && (args[i] == watchdog::kRecoveredFlag || args[i] == platform::kStartMinimizedFlag)) continue;
    out.push_back(args[i]);
  }
  if (headless) out.emplace_back(watchdog::kHeadlessFlag);
  return out;
}

std::string exec_restart(const std::vector<std::string>& args, const std::filesystem::path& data_dir) {
  // The path the client was started from, not /proc/self/exe itself: that
  // link names the old file, and after an update's swap its kept folder.
  std::string program = platform::launched_executable().string();
  std::vector<char*> argv;
  std::vector<std::string> owned = args;
  if (owned.empty()) owned.push_back(program);
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  std::string failed = io_error_text(errno);
  if (!desktop::take_installed_update(data_dir)) return failed;
  spdlog::error("the updated client cannot be started ({}); putting the previous one back", failed);
  if (Status back = platform::roll_back_client(std::filesystem::path(program).parent_path()); !back) {
    return failed + "; " + back.error().describe();
  }
  ::execv(program.c_str(), argv.data());
  return io_error_text(errno);
}

}  // namespace qm
