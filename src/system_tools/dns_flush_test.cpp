/*
 * Tests the flush with a shell script in a temporary directory in place of resolvectl and a test
 * elevator that records its calls. The fixture points the setup at that directory, each test
 * writes the script it needs, and the assertions compare error texts as well as the recorded
 * argument vectors. No test needs systemd-resolved or administrator rights.
 */
#include "system_tools/dns_flush.h"

#include <gtest/gtest.h>

#include <future>

#include "base/messages.h"
#include "testing/elevator_fake.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in for resolvectl: a script whose behaviour the test writes.
class FlushFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "resolve");
    setup.resolved_runtime = dir / "resolve";
    // Only the last entry can be chosen: the first is not absolute and the second does not exist,
    // so each successful lookup also shows that both are passed over.
    setup.resolvectl_candidates = {"relative/resolvectl", dir / "missing", dir / "resolvectl"};
  }
  // Replaces any earlier script, so a test can change the behaviour between two flushes. The
  // owner's execute permission is needed to start it directly.
  void script(const std::string& body) {
    test::write_file(dir / "resolvectl", "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / "resolvectl", fs::perms::owner_all);
  }
  test::TempDir dir;
  DnsFlushSetup setup;
  test::TestElevator elevator;
};

TEST_F(FlushFixture, OutcomesOfTheFlush) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"success with output", "echo flushed; exit 0", ""},
      {"failure with output", "echo '  polkit said no  ' >&2; exit 1",
       message_with_values("native.dnsRepairFailed", {{"error", Json("polkit said no")}})},
      {"failure without output", "exit 3", message_with_values("native.dnsRepairFailed", {{"error", Json(exit_code_message(3))}})},
  };
  for (const Case& c : cases) {
    script(c.body);
    Status flushed = flush_dns_cache_task(elevator, setup);
    EXPECT_EQ(flushed ? "" : flushed.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(elevator.calls().back(), (std::vector<std::string>{(dir / "resolvectl").string(), "flush-caches"}));

  // The script left by the loop exits with 3, so the 126 expected here can only come from the
  // declined elevation.
  elevator.set_mode(test::TestElevator::Mode::kDecline);
  EXPECT_EQ(flush_dns_cache_task(elevator, setup).error().text(),
            message_with_values("native.dnsRepairFailed", {{"error", Json(exit_code_message(126))}}));
}

TEST_F(FlushFixture, NoResolverCacheIsSaidPlainly) {
  script("exit 0");
  fs::remove(dir / "resolve");
  EXPECT_EQ(flush_dns_cache_task(elevator, setup).error().text(), "native.dnsFlushUnsupported");
  fs::create_directories(dir / "resolve");
  setup.resolvectl_candidates = {dir / "missing"};
  EXPECT_EQ(flush_dns_cache_task(elevator, setup).error().text(), "native.dnsFlushUnsupported");
  // Both refusals must come before the elevator is used, so that nobody is asked for rights in
  // vain.
  EXPECT_TRUE(elevator.calls().empty());
}

TEST_F(FlushFixture, TimeLimitAndOneAtATime) {
  // With exec the sleep replaces the shell, so the time limit acts on the sleeping process itself
  // and not on a parent of it.
  script("exec sleep 30");
  setup.limit = 500ms;
  auto first = std::async(std::launch::async, [&] { return flush_dns_cache_task(elevator, setup); });
  // The second request comes while the first one runs: the elevator has
  // been called once, and its script sleeps far longer than this loop.
  while (elevator.calls().empty()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(flush_dns_cache_task(elevator, setup).error().text(), "native.connectionBusy");
  // Waiting for the first flush also keeps the fixture's members, which its thread uses by
  // reference, alive until it has ended.
  EXPECT_EQ(first.get().error().text(), "native.dnsRepairTimeout");
}

}  // namespace
}  // namespace qm
