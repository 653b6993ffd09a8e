// The built client with its watchdog, as real processes: crashes are
// relaunched within the budget, an orderly exit is not, and a second start
// hands over and ends. Every process a test starts is found through the
// environment it carries (the test's own data directory) and ended by the
// test, watchdogs first so that ending a client starts nothing new.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "shell/watchdog.h"
#include "shell/watchdog_budget.h"
#include "shell/watchdog_files.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

extern char** environ;

namespace qm::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deadlines only: each wait returns as soon as its condition holds, and a
// loaded two-core machine running sanitised builds in parallel needs room.
constexpr auto kStartLimit = 60s;  // a start of the client, set-up included
constexpr auto kEndLimit = 30s;    // a process ending after a signal or its work

using ::qm::test::read_file;

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Proc {
  pid_t pid;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  bool is_watchdog() const { return argv.size() > 1 && argv[1] == kWatchdogFlag; }
  bool is_recovered() const { return argv.size() > 1 && argv[1] == kRecoveredFlag; }
};

class ClientE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = data_dir_.path();
    runtime_ = runtime_dir_.path();
    logs_ = logs_dir_.path();
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "QUENMOOR_DATA_DIR=", "XDG_RUNTIME_DIR=",
                               "QUENMOOR_BRIDGE_PORT=", "QUENMOOR_RELAUNCH_FLAGS="}) {
        if (entry.starts_with(drop)) entry.clear();
      }
      if (!entry.empty()) env_.push_back(entry);
    }
    marker_entry_ = "QUENMOOR_DATA_DIR=" + data_.string();
    env_.push_back(marker_entry_);
    env_.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
  }

  void TearDown() override {
    // A failure on a loaded machine is only worth something with what the
    // processes themselves said.
    if (HasFailure()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(logs_, ec)) {
        std::string text = read_file(e.path());
        if (text.size() > 4000) text = text.substr(text.size() - 4000);
        std::cerr << "--- " << e.path().filename().string() << ":\n" << text << "\n";
      }
      std::cerr << "--- crash log:\n" << crash_log() << "\n--- processes:\n";
      for (const Proc& p : ours()) std::cerr << p.pid << " " << (p.argv.empty() ? "" : p.argv[0]) << " " << (p.argv.size() > 1 ? p.argv[1] : "") << "\n";
    }
    // Watchdogs first: a client ended while its watchdog runs is relaunched.
    for (bool watchdogs : {true, false}) {
      for (const Proc& p : ours()) {
        if (p.is_watchdog() == watchdogs) end_process(p.pid);
      }
    }
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(ours().empty()) << "a process of this test outlived it";
  }

  // Starts the built client as our child; its output goes to a log file
  // outside the data directory.
  pid_t start_client(std::vector<std::string> extra) {
    fs::path log = logs_ / ("client-" + std::to_string(children_.size()) + ".log");
    Result<platform::ProcessId> pid = test::start_client(extra, env_, log);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().describe());
    if (!pid) return 0;
    children_.push_back(*pid);
    return *pid;
  }

  // Our child's exit status, or nothing when it did not end in time.
  std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return std::nullopt;
    std::erase(children_, pid);
    return status;
  }

  // Every live process that carries this test's data directory.
  std::vector<Proc> ours() const {
    std::vector<Proc> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::vector<std::string> environment = split_nul(read_file(entry.path() / "environ"));
      if (std::find(environment.begin(), environment.end(), marker_entry_) == environment.end()) continue;
      std::vector<std::string> argv = split_nul(read_file(entry.path() / "cmdline"));
      if (argv.empty()) continue;  // ended, not yet reaped
      out.push_back(Proc{static_cast<pid_t>(std::stoi(name)), std::move(argv), std::move(environment)});
    }
    return out;
  }

  std::optional<Proc> find(const std::function<bool(const Proc&)>& pred) const {
    for (const Proc& p : ours()) {
      if (pred(p)) return p;
    }
    return std::nullopt;
  }

  // The watchdog that follows `client`, once the client's set-up started it.
  std::optional<Proc> wait_watchdog_of(pid_t client) const {
    std::optional<Proc> found;
    test::wait_until(
        [&] {
          found = find([&](const Proc& p) { return p.is_watchdog() && p.argv.size() == 5 &&
                                                   p.argv[2] == std::to_string(client); });
          return found.has_value();
        },
        kStartLimit);
    return found;
  }

  static bool end_process(pid_t pid, platform::Signal signal = platform::Signal::kKill) {
    Result<platform::ProcessWatch> watch = platform::ProcessWatch::open(pid);
    if (!watch) return true;
    (void)watch->send(signal);
    Result<bool> ended = watch->wait_for_exit(kEndLimit);
    return ended && *ended;
  }

  std::string crash_log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / kCrashLogDir, ec)) all += read_file(e.path());
    return all;
  }

  std::size_t budget_size() const {
    Result<Budget> b = parse_budget(read_file(data_ / kBudgetFile));
    return b ? b->crashes.size() : 99;
  }

  // Removed with the fixture, after TearDown has ended every child.
  test::TempDir data_dir_{"qm-e2e-data"}, runtime_dir_{"qm-e2e-run"}, logs_dir_{"qm-e2e-logs"};
  fs::path data_, runtime_, logs_;
  std::vector<std::string> env_;
  std::string marker_entry_;
  std::vector<pid_t> children_;
};

TEST_F(ClientE2eTest, KilledClientIsRelaunchedUntilTheBudgetIsSpent) {
  pid_t first = start_client({"--headless"});
  std::optional<Proc> watchdog = wait_watchdog_of(first);
  ASSERT_TRUE(watchdog) << "no watchdog for the client";
  EXPECT_EQ(watchdog->argv[4], data_.string());
  EXPECT_EQ(budget_size(), 0u) << "a start by the user empties the budget";
  Result<platform::ProcessWatch> watchdog_watch = platform::ProcessWatch::open(watchdog->pid);
  ASSERT_TRUE(watchdog_watch);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_child(first, kEndLimit));

  pid_t crashed = first;
  std::vector<pid_t> seen = {first};
  for (int delay : {1, 2, 4}) {
    SCOPED_TRACE("relaunch after " + std::to_string(delay) + " s");
    std::optional<Proc> relaunched;
    ASSERT_TRUE(test::wait_until(
        [&] {
          relaunched = find([&](const Proc& p) {
            return p.is_recovered() && std::find(seen.begin(), seen.end(), p.pid) == seen.end();
          });
          return relaunched.has_value();
        },
        kStartLimit))
        << "no relaunched client";
    EXPECT_EQ(relaunched->argv, (std::vector<std::string>{test::client_path(), "--velmora-recovered", "--headless"}));
    // Found through its environment, so that was carried; the watchdog's
    // private hand-over variable was not.
    for (const std::string& e : relaunched->environment) EXPECT_FALSE(e.starts_with(kRelaunchFlagsVariable)) << e;
    EXPECT_NE(crash_log().find("Client process " + std::to_string(crashed) + " exited unexpectedly; restarting in " +
                               std::to_string(delay) + " seconds."),
              std::string::npos)
        << crash_log();
    Result<bool> done = watchdog_watch->wait_for_exit(kEndLimit);
    EXPECT_TRUE(done && *done) << "a watchdog outlived its relaunch";

    // The relaunched client runs its set-up (and so its own watchdog) before
    // it is killed in turn; only then does its crash count.
    watchdog = wait_watchdog_of(relaunched->pid);
    ASSERT_TRUE(watchdog) << "the relaunched client started no watchdog";
    watchdog_watch = platform::ProcessWatch::open(watchdog->pid);
    ASSERT_TRUE(watchdog_watch);
    EXPECT_EQ(budget_size(), seen.size()) << "a relaunched start keeps the budget";
    seen.push_back(relaunched->pid);
    crashed = relaunched->pid;
    ASSERT_TRUE(end_process(crashed));
  }

  // The fourth crash within ten minutes: the watchdog gives up and ends.
  Result<bool> done = watchdog_watch->wait_for_exit(kEndLimit);
  ASSERT_TRUE(done && *done) << "the last watchdog did not end";
  EXPECT_TRUE(ours().empty()) << "something was started again";
  EXPECT_NE(crash_log().find(std::string(kBudgetSpentText)), std::string::npos) << crash_log();
  EXPECT_EQ(budget_size(), 3u);
}

TEST_F(ClientE2eTest, AnOrderlyExitIsNotRelaunched) {
  pid_t client = start_client({"--headless"});
  std::optional<Proc> watchdog = wait_watchdog_of(client);
  ASSERT_TRUE(watchdog);
  Result<platform::ProcessWatch> watch = platform::ProcessWatch::open(watchdog->pid);
  ASSERT_TRUE(watch);

  ::kill(client, SIGTERM);
  std::optional<int> status = wait_child(client, kEndLimit);
  ASSERT_TRUE(status) << "the client did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // Only the watchdog could start a client again; once it has ended, nothing can.
  Result<bool> ended = watch->wait_for_exit(kEndLimit);
  ASSERT_TRUE(ended && *ended) << "the watchdog did not end after an orderly exit";
  EXPECT_TRUE(ours().empty());
  EXPECT_EQ(crash_log(), "");
  for (const auto& e : fs::directory_iterator(data_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kMarkerPrefix)) << "marker directory left behind";
  }
  EXPECT_EQ(read_file(data_ / "connection-intent.json"), "false");
  EXPECT_EQ(read_file(data_ / kBudgetFile), R"({"crashes":[]})");
  EXPECT_EQ(fs::status(data_ / "lan").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ClientE2eTest, AWatchdogThatCannotStartIsLoggedAndTheExitStillWorks) {
  // A directory where the intent file goes: resetting the intent fails, so
  // no watchdog may start.
  fs::create_directories(data_ / "connection-intent.json" / "occupied");
  pid_t client = start_client({"--headless"});
  // The client's own log file (standard output carries only the window URL).
  fs::path log = data_ / "logs" / "quenmoor.log";
  ASSERT_TRUE(test::wait_until([&] { return read_file(log).find("recovery.supervisorFailed") != std::string::npos; },
                         kStartLimit))
      << read_file(log);
  ::kill(client, SIGTERM);
  std::optional<int> status = wait_child(client, kEndLimit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(ours().empty()) << "a watchdog ran after all";
}

TEST_F(ClientE2eTest, ASecondStartHandsItsLinkOverAndEnds) {
  pid_t first = start_client({"--headless"});
  std::optional<Proc> watchdog = wait_watchdog_of(first);
  ASSERT_TRUE(watchdog);

  pid_t second = start_client({"--headless", "quenmoor://x"});
  std::optional<int> status = wait_child(second, 15s);
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_TRUE(test::wait_until(
      [&] { return read_file(data_ / "logs" / "quenmoor.log").find("with a deep link") != std::string::npos; }, 5s))
      << "the first instance did not take the link";
  // The first keeps running with its one watchdog; the second started none.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first instance ended";
  std::vector<Proc> procs = ours();
  EXPECT_EQ(std::count_if(procs.begin(), procs.end(), [](const Proc& p) { return p.is_watchdog(); }), 1);
}

// The watchdog's relaunch prints its new window address to nowhere: a later
// headless start prints the running instance's address instead, kept where
// only the user can read it and gone after an orderly exit.
TEST_F(ClientE2eTest, ASecondHeadlessStartPrintsTheRelaunchedInstancesAddress) {
  pid_t first = start_client({"--headless"});
  ASSERT_TRUE(wait_watchdog_of(first));
  fs::path first_log = logs_ / "client-0.log";
  ASSERT_TRUE(
      test::wait_until([&] { return read_file(first_log).find("main: http://") != std::string::npos; }, kStartLimit));
  std::string first_address = read_file(first_log);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_child(first, kEndLimit));

  std::optional<Proc> relaunched;
  ASSERT_TRUE(test::wait_until(
      [&] {
        relaunched = find([](const Proc& p) { return p.is_recovered(); });
        return relaunched.has_value();
      },
      kStartLimit));
  // Once it runs its set-up, the relaunch is the instance a second start reaches.
  ASSERT_TRUE(wait_watchdog_of(relaunched->pid));

  std::string printed;
  std::string kept;
  fs::path kept_file;
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The fixture names a start's log after the children it holds.
        fs::path log = logs_ / ("client-" + std::to_string(children_.size()) + ".log");
        pid_t second = start_client({"--headless"});
        std::optional<int> status = wait_child(second, kEndLimit);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return false;
        printed = read_file(log);
        printed = printed.substr(0, printed.find('\n') == std::string::npos ? 0 : printed.find('\n') + 1);
        // The crashed run's address would be of no use.
        return printed.starts_with("main: http://127.0.0.1:") && first_address.find(printed) == std::string::npos;
      },
      kStartLimit))
      << "the second start printed: " << printed;
  EXPECT_NE(printed.find("#token="), std::string::npos) << printed;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(runtime_, ec)) {
    if (e.path().extension() == ".address") kept_file = e.path();
  }
  ASSERT_FALSE(kept_file.empty()) << "no address kept in the runtime folder";
  EXPECT_EQ(read_file(kept_file), printed);
  EXPECT_EQ(fs::status(kept_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(end_process(relaunched->pid, platform::Signal::kTerminate));
  EXPECT_FALSE(fs::exists(kept_file)) << "the address outlived the instance";
}

TEST_F(ClientE2eTest, MalformedWatchdogCommandLinesEndSilently) {
  const std::vector<std::vector<std::string>> cases = {
      {"--velmora-watchdog"},
      {"--velmora-watchdog", "1", data_.string()},
      {"--velmora-watchdog", "x", (data_ / "watchdog-abcdef").string(), data_.string()},
      {"--velmora-watchdog", "1", (data_ / "watchdog-missing").string(), data_.string(), "extra"},
  };
  fs::create_directory(data_ / "watchdog-abcdef");
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    pid_t pid = start_client(args);
    std::optional<int> status = wait_child(pid, kEndLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  }
  // Nothing of a client happened: no window line, no files.
  for (const auto& e : fs::directory_iterator(logs_)) EXPECT_EQ(read_file(e.path()), "") << e.path();
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(data_)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"watchdog-abcdef"});
}

}  // namespace
}  // namespace qm::watchdog
