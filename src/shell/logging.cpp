#include "shell/logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/log_buffer.h"
#include "base/log_mask.h"
#include "base/message_keys.h"
#include "base/utf8.h"
#include "host/args.h"
#include "lan_service/service_defaults.h"
#include "net/endpoints.h"
#include "platform/atomic_file.h"
#include "platform/file_dialog.h"
#include "platform/internet_settings.h"
#include "platform/thread_name.h"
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

// Masks each line before the file sees it: core output, failure details
// and the pages' own lines can all carry subscription addresses, tokens and
// passwords, and the file outlives the run. Then cuts it as the recent lines
// are cut: one refused 2 MiB document quoted in a failure's detail would
// otherwise rotate everything logged before it out of the files. The cut
// comes after the masking, so a secret that straddles it is still masked.
class MaskingSink final : public spdlog::sinks::sink {
 public:
  explicit MaskingSink(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::string masked =
        cap_log_message(mask_log_secrets(std::string_view(msg.payload.data(), msg.payload.size())));
    spdlog::details::log_msg copy = msg;
    copy.payload = masked;
    file_->log(copy);
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> file_;
};

// The page's level numbers, as the framework's logging plugin sends them.
std::optional<spdlog::level::level_enum> page_level(std::uint64_t level) {
  switch (level) {
    case 1: return spdlog::level::trace;
    case 2: return spdlog::level::debug;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::warn;
    case 5: return spdlog::level::err;
    default: return std::nullopt;
  }
}

// One line in the file per page line: a line break in the text must not
// start what reads as a line of the client's own.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The level tag the pages' log rows read in a recent-log line.
const char* page_level_tag(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return "[WARN] ";
    case spdlog::level::err: return "[ERROR] ";
    default: return "[INFO] ";
  }
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& file) {
  return std::make_shared<MaskingSink>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      file.string(), kLogFileBytes, kLogFiles, false, private_file_events()));
}

Result<Json> page_log_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::uint64_t number, host::arg<std::uint64_t>(call, "level"));
  ASSIGN_OR_RETURN(std::string message, host::arg<std::string>(call, "message"));
  std::optional<spdlog::level::level_enum> level = page_level(number);
  if (!level) return fail(host::invalid_argument(call.cmd, "level", host::whole_number_kind(1, 5), "not a level from 1 to 5"));
  if (utf8_length(message) > kMaxPageLogCharacters) {
    return fail(keys::kLogEntryTooLong, std::to_string(message.size()) + " bytes");
  }
  // Masked before the control characters are escaped, so that a colour
  // sequence goes as a whole rather than leaving its escaped remains.
  std::string line = one_line(mask_log_secrets(message));
  spdlog::log(*level, "page {}: {}", call.window, line);
  // The recent lines hold the page's lines too, in the order they came with
  // the client's own, so every page (and the same page after a reload) shows
  // one log in the order things happened. Below info it is the file's alone.
  std::shared_ptr<LogBuffer> recent = call.state ? call.state->get<LogBuffer>() : nullptr;
  if (recent && *level >= spdlog::level::info) recent->append(page_level_tag(*level) + line);
  return Json(nullptr);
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
    {
      // spdlog starts its flusher here, and it takes this name.
      platform::ThreadNameScope flusher("qm-log-flush");
      spdlog::flush_every(std::chrono::seconds(2));
    }
  } catch (const spdlog::spdlog_ex& ex) {
    spdlog::warn("log file unavailable, logging to standard error: {}", ex.what());
  }
  return {};
}

void LoggingComponent::register_commands(host::App&, host::CommandTable& table) {
  table.add_blocking("plugin:log|log", page_log_command);
}

void LoggingComponent::on_run_event(host::App&, host::RunEvent event) {
  if (event == host::RunEvent::kExit) spdlog::default_logger()->flush();
}

}  // namespace qm
