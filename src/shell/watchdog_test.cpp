// The watchdog's command line, its loop against a real process (with the
// clock, the sleep and the relaunch replaced), the client-side start and
// the exit marker, and the crash hook.

#include "shell/watchdog.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fatal.h"
#include "updates/update_trial.h"
#include "platform/client_swap.h"
#include "shell/watchdog_budget.h"
#include "shell/watchdog_files.h"

namespace qm::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The loop's clock hook returns this fixed time, so stored and expected budgets can be written as
// exact numbers: a crash seen during a test is recorded as 1800000000.
constexpr std::uint64_t kClockNow = 1'800'000'000;

using ::qm::test::TempDir;

using ::qm::test::read_file;
using ::qm::test::write_file;

// The error_code overload turns a crash log directory that does not exist into an empty range
// instead of an exception, so a test can compare the result with "" to show that nothing was
// logged. The order of the files is unspecified, which is why the tests search for a part of the
// text.
std::string crash_log_text(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / kCrashLogDir, ec)) all += read_file(e.path());
  return all;
}

// Goes by the name prefix alone, whatever kind of entry carries it. The data directory itself has
// to exist, because this form of the iterator throws otherwise.
bool has_marker_dirs(const fs::path& data) {
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().starts_with(kMarkerPrefix)) return true;
  }
  return false;
}

// ---- Command line ----

TEST(WatchdogEntryTest, ParsePidTable) {
  // 4294967295 is the largest 32-bit value; one more is refused, not wrapped to 0. Leading zeros
  // do not count against the length, and a single plus sign is accepted. A minus sign, spaces, the
  // hex form, trailing letters and bytes outside ASCII make the whole text invalid.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"1234", 1234u}, {"+1234", 1234u}, {"0", 0u}, {"4294967295", 4294967295u}, {"0004294967295", 4294967295u}, {"+00000000000000000001", 1u},
      {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},
      {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"12a", std::nullopt},
      {"0x10", std::nullopt}, {"\xd9\xa1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_pid(text), expected);
  }
}

TEST(WatchdogEntryTest, ParseEntryArgsTable) {
  TempDir data;
  fs::path marker = data.path() / "watchdog-abcdef";
  fs::create_directory(marker);
  std::string m = marker.string();
  std::string d = data.path().string();
  struct Case {
    std::vector<std::string> args;
    EntryKind kind;
  };
  // The watchdog flag counts only as the first argument: behind "x" the same words are an ordinary
  // client start. Once it is first, exactly three values must follow, and a bad pid, swapped
  // directories or a marker directory that does not exist give kMalformed, not a fall back to the
  // client.
  const Case cases[] = {
      {{}, EntryKind::kClient},
      {{"--headless"}, EntryKind::kClient},
      {{"quenmoor://x"}, EntryKind::kClient},
      {{"--velmora-recovered"}, EntryKind::kClient},
      {{"x", "--velmora-watchdog", "12", m, d}, EntryKind::kClient},
      {{"--velmora-watchdog", "12", m, d}, EntryKind::kWatchdog},
      {{"--velmora-watchdog", "+12", m, d}, EntryKind::kWatchdog},
      {{"--velmora-watchdog"}, EntryKind::kMalformed},
      {{"--velmora-watchdog", "12", m}, EntryKind::kMalformed},
      {{"--velmora-watchdog", "12", m, d, "extra"}, EntryKind::kMalformed},
      {{"--velmora-watchdog", "twelve", m, d}, EntryKind::kMalformed},
      {{"--velmora-watchdog", "12", d, m}, EntryKind::kMalformed},
      {{"--velmora-watchdog", "12", m + "-missing", d}, EntryKind::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EntryParse parsed = parse_entry_args(c.args);
    EXPECT_EQ(parsed.kind, c.kind);
    // The parsed values are compared only here, since the other kinds have none to offer. Both
    // "12" and "+12" must arrive as 12.
    if (c.kind == EntryKind::kWatchdog) {
      EXPECT_EQ(parsed.args.pid, 12u);
      EXPECT_EQ(parsed.args.marker_dir, marker);
      EXPECT_EQ(parsed.args.data_dir, data.path());
    }
  }
  // A number is the exit code the process should end with; nullopt means that this is a client
  // start and the caller carries on.
  EXPECT_EQ(watchdog_entry({"--velmora-watchdog", "12", m}), 2) << "malformed: ends without running";
  EXPECT_EQ(watchdog_entry({"--headless"}), std::nullopt);
}

// ---- The loop, against a real process ----

// A process to follow: detached, so it is not our child, as the client is
// not the watchdog's.
class Followed {
 public:
  // If the spawn fails, pid_ stays 0, which a test can check before it starts the loop. The watch
  // is opened while the process still runs, so kill() works through it and not through the bare
  // number.
  Followed() {
    Result<platform::ProcessId> pid = platform::spawn_detached(
        {"/bin/sleep", {"sleep", "60"}, platform::current_environment(), platform::SessionMode::kNewSession});
    if (pid) pid_ = *pid;
    if (pid) watch_.emplace(std::move(*platform::ProcessWatch::open(*pid)));
  }
  ~Followed() { kill(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Runs twice when a test kills by hand and the destructor follows, so the results are ignored.
  // The wait makes sure that the process has ended, or five seconds have passed, before the test
  // goes on.
  void kill() {
    if (!watch_) return;
    (void)watch_->send(platform::Signal::kKill);
    (void)watch_->wait_for_exit(5s);
  }

 private:
  platform::ProcessId pid_ = 0;
  std::optional<platform::ProcessWatch> watch_;
};

// Stands in for the clock, the sleep and the relaunch, and notes what the loop asked for. The
// hooks keep a pointer to this object, so it must outlive the loop that uses them.
struct LoopRecorder {
  std::atomic<int> relaunches{0};
  // Filled on the loop's thread without a lock, so it may be read only once the loop's future has
  // delivered its result.
  std::vector<std::chrono::seconds> sleeps;
  // What the relaunch hook reports; success unless a test sets a failure. The attempt is counted
  // either way.
  Status relaunch_result;

  // The default of an hour is far longer than a test runs, so the budget is not emptied on the
  // way; 0s makes the uptime limit pass at once.
  LoopHooks hooks(std::chrono::seconds clear_after = 3600s) {
    LoopHooks h;
    h.unix_now = [] { return kClockNow; };
    h.sleep = [this](std::chrono::seconds s) { sleeps.push_back(s); };
    h.relaunch = [this]() -> Status {
      ++relaunches;
      return relaunch_result;
    };
    // Short polling keeps the tests quick, as this interval is real time even though the sleep
    // hook returns immediately.
    h.poll_interval = 20ms;
    h.uptime_before_clear = clear_after;
    return h;
  }
};

struct LoopCase {
  const char* name;
  const char* stored_budget;  // null: no file
  bool clear_early;           // the uptime limit passes at once
  bool orderly;               // the marker is written instead of a kill
  // Also tells whether a wait is expected, since a relaunch is preceded by one sleep.
  int relaunches;
  const char* budget_after;
  const char* log_part;  // in the crash log; empty: no crash log
  const char* error_part;  // in the loop's error; empty: success
};

TEST(WatchdogLoopTest, Table) {
  // With the clock at 1800000000, an entry of 1799999400 is 600 seconds old and dropped, while
  // 1799999401 is 599 seconds old and kept. In that row two entries remain, so the crash becomes
  // the third and waits 4 seconds; with no earlier entry the wait is 1 second. Three recent
  // entries spend the budget: the client is not relaunched and the new crash is not added.
  const LoopCase cases[] = {
      {"orderly exit: marker seen, nothing else", R"({"crashes":[]})", false, true, 0, R"({"crashes":[]})", "", ""},
      {"first crash", nullptr, false, false, 1, R"({"crashes":[1800000000]})",
       "Client process PID exited unexpectedly; restarting in 1 seconds.", ""},
      {"third crash waits 4 s", R"({"crashes":[1799999990,1799999995]})", false, false, 1,
       R"({"crashes":[1799999990,1799999995,1800000000]})", "restarting in 4 seconds.", ""},
      {"budget spent: no relaunch", R"({"crashes":[1799999990,1799999995,1799999999]})", false, false, 0,
       R"({"crashes":[1799999990,1799999995,1799999999]})", kBudgetSpentText.data(), ""},
      {"old entries are dropped on the way", R"({"crashes":[1799999400,1799999401,1799999999]})", false, false, 1,
       R"({"crashes":[1799999401,1799999999,1800000000]})", "restarting in 4 seconds.", ""},
      {"uptime empties a spent budget before the crash",
       R"({"crashes":[1799999990,1799999995,1799999999]})", true, false, 1, R"({"crashes":[1800000000]})",
       "restarting in 1 seconds.", ""},
      {"invalid budget: an error, no relaunch", R"({"crashes":[-1]})", false, false, 0, R"({"crashes":[-1]})", "",
       "expected u64"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (c.stored_budget) write_file(data.path() / kBudgetFile, c.stored_budget);
    Result<fs::path> marker = create_marker_dir(data.path());
    ASSERT_TRUE(marker);
    Followed client;
    ASSERT_NE(client.pid(), 0u);
    LoopRecorder recorder;
    LoopHooks hooks = recorder.hooks(c.clear_early ? 0s : 3600s);
    // The loop blocks until the client ends, so it needs its own thread. The future is declared
    // after the client, the recorder and the hooks, and its destructor waits for the loop; an
    // assertion that leaves early therefore cannot destroy them while the loop still uses them.
    auto done = std::async(std::launch::async,
                           [&] { return watchdog_loop(client.pid(), *marker, data.path(), hooks); });
    // The kill has to wait until the emptied budget is on disk. Otherwise the crash could be
    // handled first, with three entries still stored, and the row would end as a spent budget.
    if (c.clear_early) {
      ASSERT_TRUE(test::wait_until([&] { return read_file(data.path() / kBudgetFile) == R"({"crashes":[]})"; }));
    }
    // The client is left running here. It would sleep for 60 seconds, but the loop must finish
    // within 10, so the marker alone has to end it.
    if (c.orderly) {
      write_file(*marker / kNormalExitFile, "true");
    } else {
      client.kill();
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    Status result = done.get();
    if (*c.error_part) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().key.find(c.error_part), std::string::npos) << result.error().key;
    } else {
      EXPECT_TRUE(result) << result.error().describe();
    }
    EXPECT_EQ(recorder.relaunches.load(), c.relaunches);
    EXPECT_EQ(read_file(data.path() / kBudgetFile), c.budget_after);
    EXPECT_FALSE(has_marker_dirs(data.path())) << "the marker directory is removed in every case";
    std::string log = crash_log_text(data.path());
    // The row's text holds PID as a placeholder, because the real number is known only after the
    // client has started.
    if (*c.log_part) {
      std::string expected = std::regex_replace(c.log_part, std::regex("PID"), std::to_string(client.pid()));
      EXPECT_NE(log.find(expected), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    // The length of the wait is covered by the seconds named in the crash log text; here it counts
    // that the loop slept once and did not split or repeat the wait.
    if (c.relaunches) {
      ASSERT_EQ(recorder.sleeps.size(), 1u);
    }
  }
}

TEST(WatchdogLoopTest, OnlyACrashAsksForTheUpdateRollbackAndBeforeTheRelaunch) {
  for (bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "orderly" : "crash");
    TempDir data;
    Result<fs::path> marker = create_marker_dir(data.path());
    ASSERT_TRUE(marker);
    Followed client;
    LoopRecorder recorder;
    LoopHooks hooks = recorder.hooks();
    std::vector<std::string> steps;
    // Called on the loop's thread. The relaunch counter at that moment shows the order: 0 means
    // that the old client can still be put back before anything is started from the installed
    // directory.
    hooks.roll_back_update = [&](const fs::path& dir) {
      EXPECT_EQ(dir, data.path());
      steps.push_back(recorder.relaunches.load() == 0 ? "roll back" : "roll back after the relaunch");
    };
    auto done = std::async(std::launch::async, [&] { return watchdog_loop(client.pid(), *marker, data.path(), hooks); });
    if (orderly) {
      write_file(*marker / kNormalExitFile, "true");
    } else {
      client.kill();
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // Comparing the whole list also catches a second call after a crash and any call after an
    // orderly exit.
    EXPECT_EQ(steps, orderly ? std::vector<std::string>{} : std::vector<std::string>{"roll back"});
  }
}

// The one-word files show which client is in place: "new" is the installed one, "old" the previous
// one. A trial begun 30 seconds before the crash is rolled back, one begun 3600 seconds before is
// not, and both lose their record. A record of an install that was never started has to survive,
// because its trial is yet to begin.
TEST(UpdateRollbackTest, ACrashedTrialPutsThePreviousClientBack) {
  enum class Record { kNone, kInstalled, kStarted };
  struct Case {
    const char* name;
    Record record;
    std::uint64_t since;
    const char* installed_after;
    const char* log_part;  // empty: no crash log
    bool record_after;
  };
  const Case cases[] = {
      {"a recent trial", Record::kStarted, kClockNow - 30, "old", "the previous client was put back", false},
      {"a trial long over", Record::kStarted, kClockNow - 3600, "new", "", false},
      {"no trial", Record::kNone, 0, "new", "", false},
      // The old client died after the install, before its restart: the new
      // one never ran, and its first start is still to come.
      {"installed, not yet started", Record::kInstalled, 0, "new", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::path installed = root.path() / "client";
    fs::create_directories(installed);
    fs::create_directories(platform::previous_dir_for(installed));
    write_file(installed / "quenmoor", "new");
    write_file(platform::previous_dir_for(installed) / "quenmoor", "old");
    fs::path data = root.path() / "data";
    fs::create_directories(data);
    if (c.record == Record::kStarted) {
      ASSERT_TRUE(desktop::begin_update_trial(data, "9.9.9", c.since));
    } else if (c.record == Record::kInstalled) {
      ASSERT_TRUE(desktop::record_installed_update(data, "9.9.9"));
    }
    // The time is passed in, so the age of the trial is exactly the difference between kClockNow
    // and the row's since value.
    roll_back_failed_update(data, installed, kClockNow);
    EXPECT_EQ(read_file(installed / "quenmoor"), c.installed_after);
    EXPECT_EQ(fs::exists(data / desktop::kUpdateTrialFile), c.record_after);
    std::string log = crash_log_text(data);
    if (*c.log_part) {
      EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// The inner block ends the process before the loop first looks at its pid. With no marker written,
// that must count as a crash and not as an error, and the loop can run on this thread since there
// is nothing left to wait for.
TEST(WatchdogLoopTest, AClientAlreadyGoneIsACrash) {
  TempDir data;
  Result<fs::path> marker = create_marker_dir(data.path());
  ASSERT_TRUE(marker);
  std::uint32_t gone = 0;
  {
    Followed client;
    gone = client.pid();
  }
  LoopRecorder recorder;
  Status result = watchdog_loop(gone, *marker, data.path(), recorder.hooks());
  EXPECT_TRUE(result) << result.error().describe();
  EXPECT_EQ(recorder.relaunches.load(), 1);
}

TEST(WatchdogLoopTest, RefusalsAndFailuresAreErrors) {
  TempDir data;
  Result<fs::path> marker = create_marker_dir(data.path());
  ASSERT_TRUE(marker);
  LoopRecorder recorder;
  // Neither number can be a client to follow: 0 names no single process and 1 is the init process.
  for (std::uint32_t pid : {0u, 1u}) {
    Status result = watchdog_loop(pid, *marker, data.path(), recorder.hooks());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().key, "invalid watchdog arguments");
  }
  fs::create_directory(data.path() / "watchdog-real");
  fs::create_directory_symlink(data.path() / "watchdog-real", data.path() / "watchdog-link");
  // The test's own pid is valid and alive, and the link leads to a real directory with the right
  // prefix, so the refusal can only come from the marker being a symbolic link.
  Status linked = watchdog_loop(::getpid(), data.path() / "watchdog-link", data.path(), recorder.hooks());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().key, "invalid watchdog arguments");

  Followed client;
  recorder.relaunch_result = fail("No such file or directory (os error 2)");
  client.kill();
  Status relaunch_failed = watchdog_loop(client.pid(), *marker, data.path(), recorder.hooks());
  ASSERT_FALSE(relaunch_failed);
  EXPECT_EQ(relaunch_failed.error().key, "No such file or directory (os error 2)");
  // The recorder is shared by all the calls above, so a count of 1 also shows that the refused
  // ones relaunched nothing. The failed relaunch is not tried again.
  EXPECT_EQ(recorder.relaunches.load(), 1);
}

// ---- The client side ----

struct SpawnCase {
  const char* name;
  bool recovered;
  const char* intent;  // null: no file
  // True only if the recovered flag is given and the intent file holds exactly "true", without
  // even a line feed.
  bool reconnect;
  const char* budget_after;
};

TEST(SpawnWatchdogTest, IntentBudgetAndMarkerTable) {
  const SpawnCase cases[] = {
      {"a start by the user never reconnects and renews the budget", false, "true", false, R"({"crashes":[5]})"},
      {"a relaunch with intent true reconnects and keeps the budget", true, "true", true, R"({"crashes":[5]})"},
      {"intent true with a line feed is not true", true, "true\n", false, R"({"crashes":[5]})"},
      {"intent false", true, "false", false, R"({"crashes":[5]})"},
      {"no intent file", true, nullptr, false, R"({"crashes":[5]})"},
  };
  for (const SpawnCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    write_file(data.path() / kBudgetFile, R"({"crashes":[5]})");
    if (c.intent) write_file(data.path() / "connection-intent.json", c.intent);
    WatchdogLaunch launch;
    launch.args = {"/usr/bin/quenmoor"};
    if (c.recovered) launch.args.push_back(std::string(kRecoveredFlag));
    // A program that exits at once takes the watchdog's place; the test looks only at what the
    // client side leaves on disk and returns.
    launch.executable = "/bin/true";
    launch.install_crash_hook = false;
    Result<WatchdogLink> link = spawn_watchdog(data.path(), launch);
    ASSERT_TRUE(link) << link.error().describe();
    EXPECT_EQ(link->reconnect_after_crash, c.reconnect);
    // The intent is used up by the start that reads it, so the file says "false" afterwards in
    // each row, even where it did not exist before.
    EXPECT_EQ(read_file(data.path() / "connection-intent.json"), "false");
    // A start without the recovered flag empties the list of crashes. The two adjacent literals
    // join into {"crashes":[]}.
    std::string expected_budget = c.recovered ? c.budget_after : R"({"crashes":[])" "}";
    EXPECT_EQ(read_file(data.path() / kBudgetFile), expected_budget);
    EXPECT_EQ(link->marker_dir.parent_path(), data.path());
    EXPECT_TRUE(std::regex_match(link->marker_dir.filename().string(), std::regex("watchdog-[A-Za-z0-9]{6}")));
    EXPECT_TRUE(fs::is_directory(link->marker_dir));
  }
}

// The missing program must be reported by the start itself, with the system's reason in the
// detail, and the marker directory must not stay behind.
TEST(SpawnWatchdogTest, AFailedStartLeavesNoMarkerDirectory) {
  TempDir data;
  WatchdogLaunch launch;
  launch.args = {"/usr/bin/quenmoor"};
  launch.executable = "/nonexistent/quenmoor";
  launch.install_crash_hook = false;
  Result<WatchdogLink> link = spawn_watchdog(data.path(), launch);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().key, "native.processSpawnFailed");
  EXPECT_NE(link.error().detail.find("No such file or directory"), std::string::npos) << link.error().detail;
  EXPECT_FALSE(has_marker_dirs(data.path()));
}

// A regular file takes the place of the data directory, so nothing can be created below it. Unlike
// removed write permission, this also fails for root.
TEST(SpawnWatchdogTest, AnUnwritableDataDirectoryFailsBeforeAnythingStarts) {
  TempDir data;
  write_file(data.path() / "file", "x");
  WatchdogLaunch launch;
  launch.args = {"/usr/bin/quenmoor"};
  launch.executable = "/bin/true";
  launch.install_crash_hook = false;
  EXPECT_FALSE(spawn_watchdog(data.path() / "file", launch));
}

TEST(ExitMarkerTest, MarksOnceAndRetriesAfterAFailure) {
  TempDir data;
  fs::path marker = data.path() / "watchdog-abcdef";
  // A file where the directory should be: the first write fails.
  write_file(marker, "in the way");
  ExitMarker exit_marker(WatchdogLink{marker, true});
  // A failed write must not set the marked state, or the retry below would return success without
  // writing and the watchdog would take an orderly exit for a crash.
  EXPECT_FALSE(exit_marker.mark_normal_exit());
  EXPECT_FALSE(exit_marker.normal_exit_marked());

  fs::remove(marker);
  fs::create_directory(marker);
  ASSERT_TRUE(exit_marker.mark_normal_exit());
  EXPECT_TRUE(exit_marker.normal_exit_marked());
  EXPECT_EQ(read_file(marker / kNormalExitFile), "true");

  // Removing the file makes a second write visible: the call still succeeds, but the file must not
  // come back.
  fs::remove(marker / kNormalExitFile);
  EXPECT_TRUE(exit_marker.mark_normal_exit());
  EXPECT_FALSE(fs::exists(marker / kNormalExitFile)) << "a second mark writes nothing";

  // The reconnect wish is handed out once; the second call returns false although the link was
  // made with true.
  EXPECT_TRUE(exit_marker.take_reconnect_after_crash());
  EXPECT_FALSE(exit_marker.take_reconnect_after_crash());
}

TEST(ExitMarkerTest, DestructionMarksUnlessAFailureIsUnwinding) {
  TempDir data;
  fs::path orderly = data.path() / "watchdog-orderl";
  fs::path failing = data.path() / "watchdog-failin";
  fs::create_directory(orderly);
  fs::create_directory(failing);
  { ExitMarker exit_marker(WatchdogLink{orderly, false}); }
  EXPECT_EQ(read_file(orderly / kNormalExitFile), "true");
  // The marker object is destroyed while the exception unwinds. It must then write nothing, so
  // that the watchdog sees a crash and not an orderly exit.
  try {
    ExitMarker exit_marker(WatchdogLink{failing, false});
    throw std::runtime_error("a failure inside the run");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(failing / kNormalExitFile));

  ExitMarker unattached;
  EXPECT_TRUE(unattached.mark_normal_exit());

  // A link without a marker directory marks nothing, least of all a relative
  // "normal-exit" in the working directory.
  fs::path cwd = fs::current_path();
  // An empty path joined with the file name is relative, so a stray marker would land in the
  // working directory. Moving that into the temporary directory makes it detectable. The inner
  // block lets the destructor run before the old directory is restored, which matters because the
  // working directory belongs to the whole process.
  fs::current_path(data.path());
  {
    ExitMarker empty(WatchdogLink{fs::path(), true});
    EXPECT_FALSE(empty.marker_dir());
    EXPECT_TRUE(empty.mark_normal_exit());
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(data.path() / kNormalExitFile));
}

// ---- The crash hook (each runs in a child process) ----

constexpr int kFatalLine = __LINE__ + 2;
[[noreturn]] void fail_here() {
  fatal("broken invariant");
}

// The hook and the death stay in the child process, and the parent then reads the log it left on
// disk. kFatalLine counts from its own place to the fatal() call two below it, so nothing may be
// inserted between them.
TEST(CrashHookDeathTest, FatalWritesThePlaceToTheCrashLog) {
  TempDir data;
  EXPECT_DEATH(
      {
        install_crash_log_hook(data.path());
        fail_here();
      },
      "fatal: broken invariant");
  std::string log = crash_log_text(data.path());
  EXPECT_NE(log.find(std::string("Client panic at ") + __FILE__ + ":" + std::to_string(kFatalLine)),
            std::string::npos)
      << log;
}

// An exception that leaves a thread's function ends the process through std::terminate, so join()
// never returns. The hook must log the message and still let it reach standard error, which
// EXPECT_DEATH matches. An exception carries no source position, hence "unknown place".
TEST(CrashHookDeathTest, AnExceptionEscapingAThreadIsLoggedAndStillReported) {
  TempDir data;
  EXPECT_DEATH(
      {
        install_crash_log_hook(data.path());
        std::thread([] { throw std::runtime_error("escaped from a worker"); }).join();
      },
      "escaped from a worker");
  std::string log = crash_log_text(data.path());
  EXPECT_NE(log.find("Client panic at unknown place: uncaught exception: escaped from a worker"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace qm::watchdog
