#pragma once

// The application log: one file in the log directory at level info. Until
// the logging component starts (and in the watchdog process) lines go to
// standard error, so standard output carries only what the client prints on
// purpose (the headless window URLs).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "host/app.h"
#include "host/command_table.h"
#include "host/invoke.h"

namespace qm {

inline constexpr const char* kLogFileName = "quenmoor.log";

// Standard error at level info; called first thing in main.
void log_to_stderr();

// The rotating log file (4 MiB, 3 files), mode 0600 whether it is new, was
// left by an earlier version or was just rotated. Every line is masked on
// its way in (base/log_mask.h), whoever wrote it. Throws spdlog_ex when the
// file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& file);

// The environment variables that exist for tests and change what the
// client or its stand-ins do (outside addresses, the proxy settings store,
// the stand-ins' fault knobs).
std::vector<std::string> test_override_names();

// Those of them set to a non-empty value according to `lookup` (getenv).
std::vector<std::string> active_test_overrides(const std::function<const char*(const char*)>& lookup);

// Logs once, at start, which test overrides this process runs with: names
// only, never their values. Nothing when none is set.
void log_test_overrides();

// A page's longest log line, in characters (as the page counts them).
inline constexpr std::size_t kMaxPageLogCharacters = 4096;

// "plugin:log|log" {level, message}: a page's line goes into the
// application log at its level (1 trace, 2 debug, 3 info, 4 warn, 5 error),
// as "page <window>: <message>" on one line (line breaks and other control
// characters written as escapes), masked like every line of the file.
// Errors: "native.logEntryTooLong" over kMaxPageLogCharacters, the
// arguments' texts. Blocking: it writes the file.
Result<Json> page_log_command(host::Invoke& call);

class LoggingComponent final : public host::Component {
 public:
  explicit LoggingComponent(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string_view name() const override { return "log"; }
  // Replaces the standard-error target with the log file. A log directory
  // that cannot be made leaves the standard-error target: logging never
  // stops the client.
  Status start(host::App& app) override;
  void register_commands(host::App& app, host::CommandTable& table) override;
  void on_run_event(host::App& app, host::RunEvent event) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace qm
