#include "shell/logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lan_service/service_defaults.h"
#include "net/endpoints.h"
#include "platform/atomic_file.h"
#include "platform/file_dialog.h"
#include "platform/internet_settings.h"
#include "platform/unique_fd.h"

namespace qm {

namespace {

constexpr std::size_t kLogFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kLogFiles = 3;
// Both targets log under one name, so lines read the same before and after
// the switch to the file.
constexpr const char* kLoggerName = "velmora_client_lib";

// Every log file is ours alone, like every other file of the client: one
// that does not exist yet is created 0600 before the logger opens it, and one
// that does (an older 0644 file, a rotated one) is set to 0600 once open.
spdlog::file_event_handlers private_file_events() {
  spdlog::file_event_handlers events;
  events.before_open = [](const spdlog::filename_t& file) {
    platform::UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  };
  events.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
  return events;
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& file) {
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kLogFileBytes, kLogFiles, false,
                                                                 private_file_events());
}

std::vector<std::string> test_override_names() {
  // The stand-ins read their knobs themselves; the client passes its
  // environment on to them, so a knob set here is in force there.
  return {std::string(kEndpointsEnv), platform::kProxySettingsFileVariable, "QUENMOOR_CORE_BEHAVIOUR",
          "QUENMOOR_CONVERTER_BEHAVIOUR", "QUENMOOR_TUN_SERVICE_BEHAVIOUR", std::string(lan::kLoopbackLanVariable),
          platform::kSaveDialogAnswerVariable};
}

std::vector<std::string> active_test_overrides(const std::function<const char*(const char*)>& lookup) {
  std::vector<std::string> active;
  for (std::string& name : test_override_names()) {
    const char* value = lookup(name.c_str());
    if (value != nullptr && *value != '\0') active.push_back(std::move(name));
  }
  return active;
}

void log_test_overrides() {
  std::vector<std::string> active = active_test_overrides([](const char* name) { return std::getenv(name); });
  if (active.empty()) return;
  std::string names;
  for (const std::string& name : active) names += (names.empty() ? "" : ", ") + name;
  spdlog::warn("test overrides active: {}", names);
}

void log_to_stderr() {
  auto logger = spdlog::stderr_logger_mt(kLoggerName);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

Status LoggingComponent::start(host::App&) {
  if (Status made = create_private_directories(dir_); !made) {
    spdlog::warn("log directory unavailable, logging to standard error: {}", made.error().describe());
    return {};
  }
  try {
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, open_log_file(dir_ / kLogFileName));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(std::move(logger));
    spdlog::flush_every(std::chrono::seconds(2));
  } catch (const spdlog::spdlog_ex& ex) {
    spdlog::warn("log file unavailable, logging to standard error: {}", ex.what());
  }
  return {};
}

void LoggingComponent::on_run_event(host::App&, host::RunEvent event) {
  if (event == host::RunEvent::kExit) spdlog::default_logger()->flush();
}

}  // namespace qm
