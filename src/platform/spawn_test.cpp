// The one spawn of our children and the reaper of children nobody waits
// for, against real processes.

#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/child_reaper.h"
#include "platform/file_read.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

int reap(ProcessId pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(SpawnProcess, TheChildGetsExactlyTheStandardDescriptorsItIsGiven) {
  test::TempDir dir;
  // Left inheritable on purpose, and far above what ls opens itself: it
  // must not reach the child.
  UniqueFd zero(::open("/dev/zero", O_RDONLY));
  UniqueFd leaked(::fcntl(zero.get(), F_DUPFD, 200));
  ASSERT_GE(leaked.get(), 200);
  UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"/bin/sh", "-c", "ls /proc/self/fd; read line || echo stdin-empty"};
  request.stdio = {kStdioNullDevice, out.get(), kStdioNullDevice};
  request.own_process_group = true;
  Result<ProcessId> pid = spawn_process(request);
  ASSERT_TRUE(pid) << pid.error().describe();
  // The group is the child's own: its id is the child's.
  EXPECT_EQ(::getpgid(*pid), *pid);
  int status = reap(*pid);
  ASSERT_TRUE(WIFEXITED(status));
  auto listed = read_regular_file(dir / "out", 4096);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find(std::to_string(leaked.get()) + "\n"), std::string::npos) << *listed;
  EXPECT_NE(listed->find("stdin-empty"), std::string::npos) << *listed;
}

TEST(SpawnProcess, AProgramThatCannotStartIsAnErrorWithTheSystemsText) {
  SpawnRequest request;
  request.program = "/nonexistent/program";
  request.argv = {"/nonexistent/program"};
  Result<ProcessId> pid = spawn_process(request);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().key, "native.processSpawnFailed");
  EXPECT_NE(pid.error().detail.find("os error 2"), std::string::npos) << pid.error().describe();
  request.argv.clear();
  EXPECT_EQ(spawn_process(request).error().key, "native.processSpawnFailed");
  // A bare name is looked up in PATH only when asked.
  request.program = "true";
  request.argv = {"true"};
  EXPECT_FALSE(spawn_process(request));
  request.search_path = true;
  Result<ProcessId> found = spawn_process(request);
  ASSERT_TRUE(found) << found.error().key;
  EXPECT_EQ(reap(*found), 0);
}

// A tied child lives on when the thread that started it ends (a
// supervisor's or a pool's thread), and goes with the process.
TEST(SpawnProcess, ATiedChildOutlivesTheThreadThatStartedIt) {
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"sleep", "60"};
  request.die_with_parent = true;
  Result<ProcessId> started = fail("not started");
  std::thread([&] { started = spawn_process(request); }).join();
  ASSERT_TRUE(started) << started.error().describe();
  std::this_thread::sleep_for(300ms);  // the death signal would have come by now
  int status = 0;
  EXPECT_EQ(::waitpid(*started, &status, WNOHANG), 0) << "the child ended with its starting thread";
  ::kill(*started, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(reap(*started)));
}

TEST(ChildReaper, AnAdoptedChildIsReapedOnceItEnds) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"/bin/sh", "-c", "read line"};
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  request.stdio = {read_end.get(), kStdioNullDevice, kStdioNullDevice};
  Result<ProcessId> pid = spawn_process(request);
  ASSERT_TRUE(pid) << pid.error().key;
  read_end.reset();
  Result<ProcessWatch> watch = ProcessWatch::open(*pid);
  ASSERT_TRUE(watch);
  adopt_child(*pid);
  std::filesystem::path entry = "/proc/" + std::to_string(*pid);
  write_end.reset();  // "read" ends, and so does the child
  ASSERT_TRUE(watch->wait_for_exit(10s).value_or(false));
  // An ended child stays in /proc as a zombie until it is reaped; the
  // reaper must take it without anyone here waiting for it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace qm::platform
