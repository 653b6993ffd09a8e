#include "shell/startup.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "connection/connection_lifetime.h"
#include "platform/unique_fd.h"
#include "shell/watchdog_files.h"
#include "testing/held_connect.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::qm::test::TempDir;

using ::qm::test::read_file;

TEST(HandleExitTest, MarksRaisesAndTakesAPoisonedRecordOver) {
  TempDir data;
  fs::path marker = data.path() / "watchdog-abcdef";
  fs::create_directory(marker);
  watchdog::ExitMarker exit_marker(watchdog::WatchdogLink{marker, false});
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  ConnectInterrupt interrupt = share_interrupt(*record);
  try {
    LockedConnectionRecord c = record->lock();
    throw std::runtime_error("a command failed while holding the record");
  } catch (const std::runtime_error&) {
  }

  probing::ProbeRegistry probes;
  probing::ProbeWorkers probe_workers;
  handle_exit(&exit_marker, &interrupt, record.get(), &probes, &probe_workers);
  EXPECT_EQ(read_file(marker / watchdog::kNormalExitFile), "true");
  EXPECT_TRUE(interrupt.raised());
  EXPECT_TRUE(probes.quitting()) << "no probe session can start any more";
  EXPECT_TRUE(probe_workers.exiting().stop_requested());

  // The second exit event runs the same sequence and finds everything done.
  fs::remove(marker / watchdog::kNormalExitFile);
  handle_exit(&exit_marker, &interrupt, record.get());
  EXPECT_FALSE(fs::exists(marker / watchdog::kNormalExitFile));
  handle_exit(nullptr, nullptr, nullptr);
}

TEST(HandleExitTest, TheInterruptComesBeforeTheLockSoAWaitingConnectLetsGo) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  ConnectInterrupt interrupt = share_interrupt(*record);
  std::future<bool> connect = test::start_connect_holding_lock(*record);
  handle_exit(nullptr, &interrupt, record.get());
  EXPECT_TRUE(connect.get());
}

TEST(SupervisorFailureTest, TheReasonStandsInTheLog) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  report_supervisor_failure(*record->lock(), "No such file or directory (os error 2)");
  std::vector<std::string> lines = record->lock()->logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      R"x(  {"key":"recovery.supervisorFailed","values":{"error":"No such file or directory (os error 2)"}})x"))
      << lines[0];
}

TEST(LanAutostartTest, OffUnlessThePreferencesSayTrue) {
  EXPECT_FALSE(lan_autostart_enabled(nullptr));
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {R"({})", false},
      {R"({"preferences":{}})", false},
      {R"({"preferences":{"lanAutostart":false}})", false},
      {R"({"preferences":{"lanAutostart":"true"}})", false},
      {R"({"preferences":{"lanAutostart":1}})", false},
      {R"({"preferences":[true]})", false},
      {R"({"preferences":{"lanAutostart":true}})", true},
      {R"(not json)", false},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file ? file : "no file");
    TempDir dir;
    fs::path path = dir.path() / "velmora-settings.json";
    if (file) std::ofstream(path) << file;
    std::shared_ptr<SettingsStore> store = load_settings_store(path);
    EXPECT_EQ(lan_autostart_enabled(store.get()), expected);
  }
}

// Whether a leftover is stale is the writer's lock, not its age: the
// watchdog relaunches a second after a crash, when the killed save's file is
// as young as a save of this run.
TEST(StaleTemporaryFiles, OnlyOurOwnLeftoversGoHoweverYoung) {
  TempDir root;
  platform::AppDirs dirs;
  dirs.data = root.path() / "data";
  dirs.settings = root.path() / "settings";
  fs::path providers = dirs.data / "subscription-providers";
  fs::create_directories(providers);
  fs::create_directories(dirs.settings);
  auto plant = [&](const fs::path& path) { test::write_file(path, "partial"); };
  plant(dirs.data / ".tmpAbC123");   // left by a write killed a second ago: goes
  plant(providers / ".tmpQrS456");   // in a cache folder too
  plant(dirs.settings / ".tmpZzZ999");
  plant(dirs.data / ".tmpXyZ789");   // a write in progress holds its file: stays
  platform::UniqueFd writing(::open((dirs.data / ".tmpXyZ789").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);
  plant(dirs.data / ".tmpAbC12");    // not a name of ours
  plant(dirs.data / "config.json");
  fs::create_symlink(dirs.data / "config.json", dirs.data / ".tmpLnK000");
  fs::create_directory(dirs.data / ".tmpDiR000");
  ASSERT_EQ(::mkfifo((dirs.data / ".tmpFiF000").c_str(), 0600), 0);  // must not hold the start
  EXPECT_EQ(remove_stale_temporary_files(dirs, root.path() / "autostart"), 3u);
  for (const char* gone : {".tmpAbC123", "subscription-providers/.tmpQrS456"}) {
    EXPECT_FALSE(fs::exists(dirs.data / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(dirs.settings / ".tmpZzZ999"));
  for (const char* kept : {".tmpXyZ789", ".tmpAbC12", "config.json", ".tmpDiR000", ".tmpFiF000"}) {
    EXPECT_TRUE(fs::exists(dirs.data / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(dirs.data / ".tmpLnK000"));
}

// The client writes atomically in its LAN folder, its logs, its runtime
// folder and the desktop's autostart folder as well: leftovers there go
// too, and in the autostart folder, which other programs share, only old
// ones (a foreign write in progress may carry a name like ours unlocked).
TEST(StaleTemporaryFiles, EveryFolderTheWriterWritesInIsSwept) {
  TempDir root;
  platform::AppDirs dirs;
  dirs.data = root.path() / "data";
  dirs.settings = root.path() / "settings";
  dirs.logs = root.path() / "logs";
  dirs.runtime = root.path() / "runtime";
  fs::path autostart = root.path() / "autostart";
  for (const fs::path& dir : {dirs.data, dirs.settings / "lan", dirs.logs, dirs.runtime, autostart}) {
    fs::create_directories(dir);
  }
  auto plant = [&](const fs::path& path) { test::write_file(path, "partial"); };
  plant(dirs.settings / "lan" / ".tmpLaN001");
  plant(dirs.logs / ".tmpLoG001");
  plant(dirs.runtime / ".tmpRuN001");
  plant(autostart / ".tmpOlD001");
  fs::last_write_time(autostart / ".tmpOlD001", fs::file_time_type::clock::now() - kSharedFolderLeftoverAge * 2);
  plant(autostart / ".tmpNeW001");  // just written: perhaps another program's write under way
  EXPECT_EQ(remove_stale_temporary_files(dirs, autostart), 4u);
  for (const fs::path& gone : {dirs.settings / "lan" / ".tmpLaN001", dirs.logs / ".tmpLoG001",
                               dirs.runtime / ".tmpRuN001", autostart / ".tmpOlD001"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(autostart / ".tmpNeW001"));
}

}  // namespace
}  // namespace qm
