#include "shell/logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"

namespace qm {

namespace {

constexpr std::size_t kLogFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kLogFiles = 3;
// Both targets log under one name, so lines read the same before and after
// the switch to the file.
constexpr const char* kLoggerName = "velmora_client_lib";

}  // namespace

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
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir_ / kLogFileName).string(), kLogFileBytes,
                                                                       kLogFiles);
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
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
