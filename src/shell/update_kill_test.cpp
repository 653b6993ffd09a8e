// An update killed at random moments: a client process installs a release,
// restarts into it (its trial begins), sets up and ends the trial
// (testing/install_child_main.cpp), and is SIGKILLed somewhere on that
// road. Whatever the moment, the next start, by hand or by the crash
// watchdog (with its rollback), finds a client that starts and runs the
// version it reports, and nothing an interrupted install left.
//
// A few moments per run; QUENMOOR_UPDATE_KILLS sets how many (bench/
// update_kills.sh asks for 100).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/strings.h"
#include "updates/app_install.h"
#include "platform/child_process.h"
#include "platform/client_swap.h"
#include "platform/elevator.h"
#include "shell/watchdog.h"
#include "shell/watchdog_files.h"
#include "testing/temp_dir.h"

namespace qm::watchdog {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKillNow = 1'800'000'000;

void write_kill_client(const fs::path& dir, const std::string& version, std::mt19937& random) {
  fs::create_directories(dir);
  test::write_file(dir / "quenmoor", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
                                         "; exit 0; fi\ncat \"$(dirname \"$0\")/velmora-core\"\n");
  ::chmod((dir / "quenmoor").c_str(), 0755);
  test::write_file(dir / "velmora-core", "core " + version + "\n");
  // Some bulk, so that the unpack takes long enough to be cut.
  std::string bulk(2 * 1024 * 1024, '\0');
  for (char& c : bulk) c = static_cast<char>(random());
  test::write_file(dir / "window-module.so", bulk);
}

// What the client in `installed` reports and what it runs.
struct Ran {
  std::string reported;
  std::string ran;
};

Ran run_installed(const fs::path& installed) {
  auto run = [&](std::vector<std::string> argv) {
    Result<platform::ElevatedResult> r = platform::run_captured(argv, std::nullopt, std::chrono::seconds(30), 256);
    return r && !r->status.signalled && r->status.code == 0 ? r->output : std::string("(failed)");
  };
  std::string program = (installed / "quenmoor").string();
  return Ran{std::string(trim(run({program, "--version"}))), run({program})};
}

// A start of the installed client as the client's set-up makes it: the
// update's bookkeeping, then the client itself.
Ran start_installed_as_client(const fs::path& installed, const fs::path& data) {
  std::string version = run_installed(installed).reported;
  desktop::start_update_trial(data, installed, version, kKillNow);
  return run_installed(installed);
}

void expect_whole(const Ran& started, const std::string& when) {
  EXPECT_TRUE(started.reported == "2.0.0" || started.reported == "3.0.0") << when << ": " << started.reported;
  EXPECT_EQ(started.ran, "core " + started.reported + "\n") << when;
}

void expect_no_leftovers(const fs::path& installed, const fs::path& data, const std::string& when) {
  EXPECT_FALSE(fs::exists(platform::staging_dir_for(installed))) << when;
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(desktop::kPackageFilePrefix)) << when;
  }
}

class UpdateKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::mt19937 random(7);
    write_kill_client(dir_->path() / "release", "3.0.0", random);
    std::string command = "tar -C '" + (dir_->path() / "release").string() + "' -czf '" +
                          (dir_->path() / "release.tar.gz").string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A client 2.0.0 installed under `root`, an older one kept beside it.
  void prepare(const fs::path& root) {
    installed_ = root / "client";
    data_ = root / "data";
    fs::create_directories(data_);
    write_kill_client(installed_, "2.0.0", random_);
    write_kill_client(platform::previous_dir_for(installed_), "1.0.0", random_);
  }

  // Starts the client's road; answers it once it is about to install.
  std::unique_ptr<platform::ChildProcess> start_child() {
    platform::PipedLaunch launch;
    launch.program = QUENMOOR_INSTALL_CHILD_PATH;
    launch.argv = {launch.program.string(), installed_.string(), data_.string(),
                   (dir_->path() / "release.tar.gz").string(), "3.0.0", "2.0.0"};
    Result<std::unique_ptr<platform::ChildProcess>> child = platform::ChildProcess::spawn(launch);
    EXPECT_TRUE(child) << child.error().describe();
    if (!child) return nullptr;
    platform::UniqueFd out = (*child)->take_stdout();
    char ready[6] = {};
    std::size_t got = 0;
    while (got < sizeof ready) {
      Result<std::size_t> n = platform::read_some(out, ready + got, sizeof ready - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    EXPECT_EQ(std::string(ready, got), "ready\n");
    return std::move(*child);
  }

  // How long the road takes uncut, from "ready" to its end.
  std::chrono::microseconds road_length() {
    test::TempDir scratch;
    prepare(scratch.path());
    auto child = start_child();
    auto begun = Clock::now();
    Result<platform::ExitStatus> status = child->wait();
    auto length = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
    EXPECT_TRUE(status && status->code == 0);
    EXPECT_EQ(run_installed(installed_).ran, "core 3.0.0\n");
    return length;
  }

  static int kills() {
    const char* asked = std::getenv("QUENMOOR_UPDATE_KILLS");
    int n = asked ? std::atoi(asked) : 0;
    return n > 0 ? n : 6;
  }

  static inline test::TempDir* dir_ = nullptr;
  std::mt19937 random_{20261218};
  fs::path installed_;
  fs::path data_;
};

TEST_F(UpdateKillTest, KilledAnywhereTheNextStartRunsAWholeClient) {
  auto length = road_length();
  std::mt19937 random(11);
  std::map<std::string, int> outcomes;
  for (int run = 0; run < kills(); ++run) {
    std::string when = "run " + std::to_string(run);
    test::TempDir root;
    prepare(root.path());
    auto child = start_child();
    ASSERT_TRUE(child);
    auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, length.count())(random));
    std::this_thread::sleep_for(delay);
    (void)child->kill();
    (void)child->wait();
    Ran started = start_installed_as_client(installed_, data_);
    expect_whole(started, when);
    expect_no_leftovers(installed_, data_, when);
    ++outcomes[started.reported];
    // After a swap the previous client is the old one, kept for a rollback.
    if (started.reported == "3.0.0") {
      EXPECT_EQ(run_installed(platform::previous_dir_for(installed_)).ran, "core 2.0.0\n") << when;
    }
  }
  // Where the kills landed, for a reader of a long run.
  for (const auto& [version, count] : outcomes) std::printf("started as %s: %d\n", version.c_str(), count);
}

TEST_F(UpdateKillTest, KilledAnywhereTheWatchdogLeavesAWholeClient) {
  auto length = road_length();
  std::mt19937 random(13);
  std::map<std::string, int> outcomes;
  for (int run = 0; run < kills(); ++run) {
    std::string when = "run " + std::to_string(run);
    test::TempDir root;
    prepare(root.path());
    Result<fs::path> marker = create_marker_dir(data_);
    ASSERT_TRUE(marker) << marker.error().describe();
    auto child = start_child();
    ASSERT_TRUE(child);
    // The watchdog as it runs beside a client, its relaunch a start of the
    // installed client.
    std::optional<Ran> relaunched;
    LoopHooks hooks;
    hooks.unix_now = [] { return kKillNow; };
    hooks.sleep = [](std::chrono::seconds) {};
    hooks.poll_interval = std::chrono::milliseconds(20);
    hooks.roll_back_update = [&](const fs::path& data) { roll_back_failed_update(data, installed_, kKillNow + 1); };
    hooks.relaunch = [&]() -> Status {
      relaunched = start_installed_as_client(installed_, data_);
      return {};
    };
    auto watchdog = std::async(std::launch::async, [&] {
      return watchdog_loop(static_cast<std::uint32_t>(child->pid()), *marker, data_, hooks);
    });
    auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, length.count())(random));
    std::this_thread::sleep_for(delay);
    (void)child->kill();
    (void)child->wait();
    ASSERT_EQ(watchdog.wait_for(std::chrono::seconds(60)), std::future_status::ready) << when;
    Status followed = watchdog.get();
    ASSERT_TRUE(followed) << when << ": " << followed.error().describe();
    ASSERT_TRUE(relaunched) << when;
    expect_whole(*relaunched, when + ", relaunched");
    expect_no_leftovers(installed_, data_, when);
    bool on_trial = fs::exists(data_ / desktop::kUpdateTrialFile);
    ++outcomes[relaunched->reported + (on_trial ? " on trial" : "")];
    if (on_trial) {
      EXPECT_EQ(relaunched->reported, "3.0.0") << when;
    }

    // The relaunched client dies in its set-up too: a new client on trial
    // goes back to the old one, which starts.
    roll_back_failed_update(data_, installed_, kKillNow + 2);
    Ran after = start_installed_as_client(installed_, data_);
    expect_whole(after, when + ", after a second crash");
    if (on_trial) {
      EXPECT_EQ(after.reported, "2.0.0") << when;
    }
  }
  for (const auto& [version, count] : outcomes) std::printf("relaunched as %s: %d\n", version.c_str(), count);
}

}  // namespace
}  // namespace qm::watchdog
