// The log file's mode, and the start-up note about test overrides: only
// names, only the set ones.

#include "shell/logging.h"

#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/log_buffer.h"
#include "host/invoke.h"
#include "host/state_store.h"
#include "sidecar/conversion.h"
#include "subscriptions/subscriptions_commands.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

// The log file as the client's default logger at level info, for one
// scope: flushed, and the earlier logger back, when it ends.
class DefaultLogFile {
 public:
  explicit DefaultLogFile(const std::filesystem::path& path)
      : previous_(spdlog::default_logger()),
        logger_(std::make_shared<spdlog::logger>("log-file-test", open_log_file(path))) {
    logger_->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger_);
  }
  ~DefaultLogFile() {
    logger_->flush();
    spdlog::set_default_logger(previous_);
  }
  DefaultLogFile(const DefaultLogFile&) = delete;
  DefaultLogFile& operator=(const DefaultLogFile&) = delete;

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(TestOverrides, OnlyVariablesSetToSomethingCount) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"QUENMOOR_ENDPOINTS", ""}}, {}},
      {{{"QUENMOOR_DATA_DIR", "/tmp/x"}, {"QUENMOOR_BRIDGE_PORT", "4000"}}, {}},
      {{{"QUENMOOR_PROXY_SETTINGS_FILE", "/tmp/s.json"}, {"QUENMOOR_CORE_BEHAVIOUR", "/tmp/b.json"}},
       {"QUENMOOR_PROXY_SETTINGS_FILE", "QUENMOOR_CORE_BEHAVIOUR"}},
      {{{"QUENMOOR_ENDPOINTS", "e"}, {"QUENMOOR_CONVERTER_BEHAVIOUR", "c"}},
       {"QUENMOOR_ENDPOINTS", "QUENMOOR_CONVERTER_BEHAVIOUR"}},
      {{{"QUENMOOR_LAN_LOOPBACK", "1"}}, {"QUENMOOR_LAN_LOOPBACK"}},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(active_test_overrides(lookup), c.expected);
  }
}

TEST(TestOverrides, TheLogNamesTheVariableButNeverItsValue) {
  test::ScopedEnv endpoints("QUENMOOR_ENDPOINTS", "/secret/place/endpoints.json");
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("overrides", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  log_test_overrides();
  spdlog::set_default_logger(previous);
  EXPECT_NE(out.str().find("QUENMOOR_ENDPOINTS"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("/secret/place"), std::string::npos) << out.str();
}

TEST(LogFile, IsOursAloneWhetherNewOrLeftByAnEarlierRun) {
  test::TempDir dir;
  // An earlier version left its file readable by everyone.
  test::write_file(dir / "old.log", "line\n");
  std::filesystem::permissions(dir / "old.log", std::filesystem::perms(0644));
  for (const char* name : {"new.log", "old.log"}) {
    auto sink = open_log_file(dir / name);
    spdlog::logger logger("log-file-test", sink);
    logger.info("hello");
    logger.flush();
    EXPECT_EQ(test::mode_of(dir / name), 0600u) << name;
  }
}

// A refused import whose document is one 2,000,000-digit number: the
// failure's detail quotes the number, and the answer logs it. A handful of
// such calls must not push what was logged before out of the rotated
// files: one adds about one recent line's worth.
TEST(LogFile, ARefusedHugeDocumentAddsOneCutLine) {
  test::TempDir dir;
  {
    DefaultLogFile file(dir / kLogFileName);
    spdlog::info("earlier line");
    host::Invoke call;
    call.cmd = "validate_subscription";
    call.args = Json{{"config", std::string(2'000'000, '7')}};
    Result<Json> refused = validate_subscription_with(
        call, [](std::string_view text) { return check_core_config(test::core_path(), text); });
    ASSERT_FALSE(refused);
    host::Responder(1, [](std::string) {}).answer(std::unexpected(refused.error()));
  }

  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) total += entry.file_size();
  EXPECT_LT(total, kMaxLogMessageBytes + 1024);
  std::string file = test::read_file(dir / kLogFileName);
  EXPECT_NE(file.find("earlier line"), std::string::npos);
  EXPECT_NE(file.find("bytes truncated]"), std::string::npos);
}

// A page's line and a native one in the same file: both masked, the page's
// at its own level and on one line; a page line over the limit is refused
// and leaves nothing behind.
TEST(PageLog, LandsInTheLogFileMaskedAtItsLevel) {
  test::TempDir dir;
  std::optional<DefaultLogFile> logging(std::in_place, dir / kLogFileName);
  auto call = [](Json args) {
    host::Invoke invoke;
    invoke.cmd = "plugin:log|log";
    invoke.window = "main";
    invoke.args = std::move(args);
    return page_log_command(invoke);
  };
  Result<Json> warned = call({{"level", 4},
                              {"message", "fetch https://x.test/sub/abc123?token=t0k3n failed\n2026-01-01 00:00:00 forged"}});
  Result<Json> debug = call({{"level", 2}, {"message", "debug line"}});
  std::string cjk;
  for (int i = 0; i < 4096; ++i) cjk += "\u4e2d";
  Result<Json> longest = call({{"level", 3}, {"message", cjk}});
  Result<Json> too_long = call({{"level", 3}, {"message", std::string(4097, 'x')}});
  Result<Json> no_level = call({{"level", 9}, {"message", "x"}});
  spdlog::info("core: vless://secret-node@1.2.3.4:443 started, password=hunter2");
  logging.reset();

  ASSERT_TRUE(warned) << warned.error().describe();
  ASSERT_TRUE(debug) << debug.error().describe();
  ASSERT_TRUE(longest) << longest.error().describe();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().key, "native.logEntryTooLong");
  ASSERT_FALSE(no_level);
  std::string file = test::read_file(dir / kLogFileName);
  EXPECT_NE(file.find("[warning] page main: fetch https://x.test/sub/[REDACTED]?token=[REDACTED] failed"
                      "\\n2026-01-01 00:00:00 forged\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("core: [REDACTED] started, password=[REDACTED]"), std::string::npos) << file;
  for (const char* secret : {"abc123", "t0k3n", "secret-node", "hunter2", "debug line", "xxxx"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in " << file;
  }
  EXPECT_NE(file.find(cjk), std::string::npos);
}

// The page's lines join the recent lines between the client's own, in the
// order they came, with their level tag; a line below info stays out.
TEST(PageLog, JoinsTheRecentLinesInOrder) {
  auto recent = std::make_shared<LogBuffer>();
  auto state = std::make_shared<host::StateStore>();
  state->manage<LogBuffer>(recent);
  auto call = [&](int level, std::string message) {
    host::Invoke invoke;
    invoke.cmd = "plugin:log|log";
    invoke.window = "main";
    invoke.args = Json{{"level", level}, {"message", std::move(message)}};
    invoke.state = state;
    return page_log_command(invoke);
  };
  recent->append("log.disconnectedManually");
  ASSERT_TRUE(call(3, "connection.ready"));
  ASSERT_TRUE(call(2, "a debug line"));
  ASSERT_TRUE(call(5, "token=t0k3n\nsecond"));
  recent->append("log.coreStarted");
  std::vector<std::string> lines = recent->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("  log.disconnectedManually")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  [INFO] connection.ready")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("  [ERROR] token=[REDACTED]\\nsecond")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("  log.coreStarted")) << lines[3];
}

}  // namespace
}  // namespace qm
