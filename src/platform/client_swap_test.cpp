// The swap of a new client for the installed one: interrupted by SIGKILL
// at random moments, the installed folder always holds a whole client that
// starts; a rollback brings the previous one back.

#include "platform/client_swap.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A client of a few files that tell their version; "start" only works when
// every file is of the same version.
void write_client(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "lib");
  test::write_file(dir / "quenmoor", "#!/bin/sh\n"
                                     "v=$(cat \"$(dirname \"$0\")/version\") || exit 3\n"
                                     "[ \"$(cat \"$(dirname \"$0\")/lib/module\")\" = \"$v\" ] || exit 4\n"
                                     "echo \"$v\"\n");
  fs::permissions(dir / "quenmoor", fs::perms::owner_all);
  test::write_file(dir / "version", version);
  test::write_file(dir / "lib" / "module", version);
}

// The installed client's answer when started, or "" when it fails.
std::string start_client(const fs::path& installed) {
  std::string command = "'" + (installed / "quenmoor").string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "";
  char buffer[64] = {};
  std::string text;
  while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
  int status = ::pclose(out);
  if (status != 0) return "";
  return text;
}

TEST(ClientSwapTest, SwapKeepsThePreviousClientAndRollsBack) {
  test::TempDir root;
  fs::path installed = root.path() / "quenmoor";
  write_client(installed, "1");
  fs::path staged = staging_dir_for(installed);
  EXPECT_EQ(staged, root.path() / "quenmoor.next");
  write_client(staged, "2");
  ASSERT_TRUE(swap_in_client(installed, staged));
  EXPECT_EQ(start_client(installed), "2\n");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(test::read_file(previous_dir_for(installed) / "version"), "1");

  ASSERT_TRUE(roll_back_client(installed));
  EXPECT_EQ(start_client(installed), "1\n");

  test::TempDir empty;
  Status none = roll_back_client(empty.path() / "quenmoor");
  EXPECT_FALSE(none);
}

TEST(ClientSwapTest, MissingStagedFolderChangesNothing) {
  test::TempDir root;
  fs::path installed = root.path() / "quenmoor";
  write_client(installed, "1");
  EXPECT_FALSE(swap_in_client(installed, staging_dir_for(installed)));
  EXPECT_EQ(start_client(installed), "1\n");
  EXPECT_FALSE(fs::exists(previous_dir_for(installed)));
}

TEST(ClientSwapTest, KilledAtRandomMomentsTheInstalledClientAlwaysStarts) {
  std::mt19937 random(20261217);
  for (int run = 0; run < 20; ++run) {
    test::TempDir root;
    fs::path installed = root.path() / "quenmoor";
    write_client(installed, "old");
    write_client(previous_dir_for(installed), "older");
    fs::path staged = staging_dir_for(installed);
    write_client(staged, "new");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Swaps back and forth until killed, so that the kill lands in the
      // middle of some swap whatever the moment.
      for (;;) {
        if (!fs::exists(staged)) {
          std::error_code ec;
          fs::copy(previous_dir_for(installed), staged, fs::copy_options::recursive, ec);
        }
        (void)swap_in_client(installed, staged);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string started = start_client(installed);
    EXPECT_TRUE(started == "old\n" || started == "new\n" || started == "older\n") << "run " << run << ": " << started;
  }
}

}  // namespace
}  // namespace qm::platform
