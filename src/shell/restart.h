#pragma once

// "plugin:process|restart": the client ends as on any orderly exit (the
// connection stopped and the system proxy restored, the normal exit marked
// for the watchdog) and then replaces itself with a fresh start of the
// executable now installed, by exec, so that an update just swapped in is
// what runs next.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.h"

namespace qm {

class ProcessComponent final : public host::Component {
 public:
  std::string_view name() const override { return "process"; }
  void register_commands(host::App& app, host::CommandTable& table) override;
  // Whether a restart was asked for during the run.
  bool restart_requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// The command line of the fresh start: `args` (program first) without the
// watchdog's recovery flag and without a start-at-login flag, plus
// "--headless" for a headless run.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args, bool headless);

// Replaces this process with the executable at the path the client was
// started from (the new client after an update). When that fails for an
// update on trial (its trial record in `data_dir`), the previous client is
// put back and started instead. Returns only on failure, with the system's
// text.
std::string exec_restart(const std::vector<std::string>& args, const std::filesystem::path& data_dir);

}  // namespace qm
