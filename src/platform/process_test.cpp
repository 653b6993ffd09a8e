// Detached starts and pidfd-based following, against real processes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::qm::test::TempDir;

using ::qm::test::read_file;

// Kills and waits for a detached process when the test is done with it.
class Reaper {
 public:
  explicit Reaper(ProcessId pid) : watch_(ProcessWatch::open(pid)) {}
  ~Reaper() {
    if (!watch_) return;
    (void)watch_->send(Signal::kKill);
    (void)watch_->wait_for_exit(5s);
  }
  const ProcessWatch& watch() const { return *watch_; }

 private:
  Result<ProcessWatch> watch_;
};

std::string stat_field(ProcessId pid, int index) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::size_t close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index && rest >> field; ++i) {
  }
  return field;
}

TEST(SpawnDetachedTest, ChildHasOnlyNullStdioOwnSessionAndNoParentHere) {
  // A descriptor left inheritable on purpose: it must not reach the child.
  int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);

  Result<ProcessId> pid = spawn_detached(
      {"/bin/sleep", {"sleep", "30"}, current_environment(), SessionMode::kNewSession});
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().describe();
  Reaper reaper(*pid);

  // The program's loader opens its libraries for a moment after the exec;
  // an inherited descriptor would stay, so the set must settle on 0-2.
  std::map<std::string, std::string> fds;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    fds.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd", ec)) {
      fds[entry.path().filename().string()] = fs::read_symlink(entry.path(), ec).string();
    }
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_NE(stat_field(*pid, 4), std::to_string(::getpid())) << "the started program must not be our child";
}

TEST(SpawnDetachedTest, InheritedSessionStaysOurs) {
  Result<ProcessId> pid =
      spawn_detached({"/bin/sleep", {"sleep", "30"}, current_environment(), SessionMode::kInherit});
  ASSERT_TRUE(pid) << pid.error().describe();
  Reaper reaper(*pid);
  EXPECT_EQ(::getsid(*pid), ::getsid(0));
}

TEST(SpawnDetachedTest, PassesExactlyTheGivenEnvironmentAndArguments) {
  TempDir dir;
  fs::path out = dir.path() / "out";
  Result<ProcessId> pid = spawn_detached({"/bin/sh",
                                          {"sh", "-c", "printf '%s|%s|%s' \"$1\" \"$QM_ONE\" \"${HOME-unset}\" > \"$2\"",
                                           "sh", "first arg", out.string()},
                                          {"QM_ONE=value with spaces"},
                                          SessionMode::kNewSession});
  ASSERT_TRUE(pid) << pid.error().describe();
  Reaper reaper(*pid);
  Result<bool> ended = reaper.watch().wait_for_exit(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(read_file(out), "first arg|value with spaces|unset");
}

TEST(SpawnDetachedTest, ProgramThatCannotRunIsAnErrorWithTheSystemTextInTheDetail) {
  Result<ProcessId> pid =
      spawn_detached({"/nonexistent/program", {"program"}, current_environment(), SessionMode::kNewSession});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().key, "native.processSpawnFailed");
  EXPECT_EQ(pid.error().detail, "execute /nonexistent/program: No such file or directory (os error 2)");
}

TEST(ProcessWatchTest, AnEndedButUnreapedChildCountsAsEnded) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  Result<ProcessWatch> watch = ProcessWatch::open(child);
  ASSERT_TRUE(watch) << watch.error().describe();
  Result<bool> running = watch->wait_for_exit(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  ASSERT_TRUE(watch->send(Signal::kKill));
  // Not reaped yet: a kill(pid, 0) check would still see it alive.
  Result<bool> ended = watch->wait_for_exit(5s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(::kill(child, 0), 0) << "the zombie is still there";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(watch->send(Signal::kTerminate)) << "signalling an ended process is not an error";
}

TEST(ProcessWatchTest, AProcessThatIsGoneIsNotFound) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  Result<ProcessWatch> watch = ProcessWatch::open(child);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().key, kProcessNotFound);
}

TEST(OwnExecutableTest, IsTheRunningTestProgram) {
  Result<fs::path> exe = own_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace qm::platform

namespace qm::platform {
namespace {

// The probe core's start: output discarded, and tied to the process, not
// to the thread that started it (the kernel's parent-death signal would
// otherwise end it with a pool thread).
TEST(ChildProcessTest, ATiedChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::jthread starter([&child] {
    auto started = ChildProcess::spawn(
        {"/bin/sh", {"sh", "-c", "echo out; echo err >&2; exec sleep 60"}, std::nullopt, true, true});
    ASSERT_TRUE(started) << started.error().describe();
    child = std::move(*started);
  });
  starter.join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->take_stdout().valid());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the death signal would have come by now
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "the child ended with its starting thread";
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signalled);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcessTest, ATiedStartThatCannotExecuteIsAnError) {
  auto started = ChildProcess::spawn({"/nonexistent/program", {"program"}, std::nullopt, true, true});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().key, "native.processSpawnFailed");
  EXPECT_NE(started.error().detail.find("os error 2"), std::string::npos) << started.error().describe();
}

}  // namespace
}  // namespace qm::platform
