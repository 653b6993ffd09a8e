/*
 * Runs real shell commands through run_captured to check capture, truncation, exit codes and the
 * time limit, then checks that relative or missing program paths are refused.
 */
#include "platform/elevator.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(ElevatedRun, CapturesOutputUpToItsLimitAndEndsAtTheTimeLimit) {
  Result<ElevatedResult> ran = run_captured({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, std::nullopt, 10s, 4096);
  ASSERT_TRUE(ran) << ran.error().describe();
  EXPECT_EQ(ran->outcome, ElevationOutcome::kExited);
  EXPECT_EQ(ran->status.code, 4);
  EXPECT_NE(ran->output.find("out\n"), std::string::npos);
  EXPECT_NE(ran->output.find("err\n"), std::string::npos);

  // More than a Linux pipe holds by default (64 KiB), so the program can exit with 0 only if the
  // reader goes on past its 10 bytes.
  ran = run_captured({"/bin/sh", "-c", "head -c 100000 /dev/zero; exit 0"}, std::nullopt, 10s, 10);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output.size(), 10u) << "the rest is read and dropped, so the program never blocks";
  EXPECT_EQ(ran->status.code, 0);

  // With exec, sleep takes over the shell's process, so the kill ends it and leaves no orphan.
  ran = run_captured({"/bin/sh", "-c", "exec sleep 30"}, std::nullopt, 200ms, 10);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->outcome, ElevationOutcome::kTimedOut);
}

TEST(ElevatedRun, OnlyAbsoluteProgramPaths) {
  EXPECT_EQ(run_captured({"sh", "-c", "true"}, std::nullopt, 1s, 10).error().key, "native.elevationPathInvalid");
  EXPECT_EQ(run_captured({}, std::nullopt, 1s, 10).error().key, "native.elevationPathInvalid");
  EXPECT_EQ(make_system_elevator()->run({{"resolvectl", "flush-caches"}}).error().key, "native.elevationPathInvalid");
}

}  // namespace
}  // namespace qm::platform
