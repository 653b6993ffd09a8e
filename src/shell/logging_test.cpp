// The log file's mode, and the start-up note about test overrides: only
// names, only the set ones.

#include "shell/logging.h"

#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "testing/temp_dir.h"

namespace qm {
namespace {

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

}  // namespace
}  // namespace qm
