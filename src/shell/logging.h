#pragma once

// The application log: one file in the log directory at level info. Until
// the logging component starts (and in the watchdog process) lines go to
// standard error, so standard output carries only what the client prints on
// purpose (the headless window URLs).

#include <filesystem>

#include "host/app.h"

namespace qm {

inline constexpr const char* kLogFileName = "quenmoor.log";

// Standard error at level info; called first thing in main.
void log_to_stderr();

class LoggingComponent final : public host::Component {
 public:
  explicit LoggingComponent(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string_view name() const override { return "log"; }
  // Replaces the standard-error target with the log file. A log directory
  // that cannot be made leaves the standard-error target: logging never
  // stops the client.
  Status start(host::App& app) override;
  void on_run_event(host::App& app, host::RunEvent event) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace qm
