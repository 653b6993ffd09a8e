// The core process against the stand-in core as a real child: start, port
// wait, exit and signal texts, interrupt.

#include "connection/core_process.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include "base/messages.h"
#include "testing/programs.h"
#include "testing/standin_core.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::StandInCore;

TEST(ExitTexts, AnEndIsAMessageWithItsNumberAndStatusesAreNamed) {
  EXPECT_EQ(exit_status_text({false, 3, 0}), R"({"key":"native.exitCode","values":{"code":3}})");
  EXPECT_EQ(exit_status_text({true, 0, 9}), R"({"key":"native.exitSignal","values":{"signal":9}})");
  EXPECT_EQ(detail_from_int(404), Json("404 Not Found"));
  EXPECT_EQ(detail_from_int(302), Json("302 Found"));
  EXPECT_EQ(detail_from_int(299), Json("299 <unknown status code>"));
}

TEST(CoreProcess, StartsWithRunAndTheProfileAndServesItsPort) {
  StandInCore core;
  ASSERT_TRUE(core.slot);
  Status ready = core.wait_ready();
  ASSERT_TRUE(ready) << ready.error().text();
  auto polled = poll_core_exit(*core.slot);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);  // still running

  std::vector<Json> starts = core.records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], Json::array({test::core_path(), "run", "-c", core.config_path.string()}));
  // The stand-in's own first line (on its standard error) reaches the log.
  EXPECT_TRUE(core.wait_for_message([](const std::string& m) { return m.find("stand-in") != std::string::npos; }));
}

TEST(CoreProcess, ChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor of ours without CLOEXEC must not leak into the core: a
  // leaked pipe end would keep another reader from ever ending.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  StandInCore core;
  ASSERT_TRUE(core.slot);
  ASSERT_TRUE(core.wait_ready());
  struct stat ours {};
  ASSERT_EQ(::fstat(leaky[0], &ours), 0);
  std::string our_pipe = "pipe:[" + std::to_string(ours.st_ino) + "]";
  std::filesystem::path fds = "/proc/" + std::to_string(core.child().pid()) + "/fd";
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_FALSE(targets.empty());
  for (const std::string& target : targets) EXPECT_NE(target, our_pipe);
}

TEST(CoreProcess, EndBeforeListeningGivesItsExitText) {
  StandInCore core(Json{{"run", {{"exit_code", 3}}}});
  ASSERT_TRUE(core.slot);
  Status ready = core.wait_ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), message_with_values("native.coreStartFailed", {{"status", Json(exit_code_message(3))}}));
}

// The core says why it will not start on its fatal line, then exits; the
// user gets that line, however soon the exit is seen.
TEST(CoreProcess, ACoreThatWillNotStartGivesItsFatalLine) {
  StandInCore core(Json::object(), [](Json& config) {
    for (Json& outbound : config["outbounds"]) {
      if (outbound["tag"] == "n1") outbound["detour"] = "select";
    }
  });
  ASSERT_TRUE(core.slot);
  Status ready = core.wait_ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(),
            R"({"key":"native.coreStartRefused","values":{"reason":{"literal":)"
            R"("start outbound manager: circular outbound dependency: select -> n1 -> select"}}})");
  EXPECT_EQ(ready.error().detail, "the core ended: " + exit_code_message(1));
}

TEST(CoreProcess, DeathBySignalHasItsOwnText) {
  StandInCore core;
  ASSERT_TRUE(core.slot);
  ASSERT_TRUE(core.wait_ready());
  ASSERT_TRUE(core.child().kill());
  ASSERT_TRUE(core.child().wait());
  auto polled = poll_core_exit(*core.slot);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->value_or("running"), exit_signal_message(9));
  // The cached status answers again; the number is never asked twice.
  auto again = poll_core_exit(*core.slot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value_or("running"), exit_signal_message(9));
  Status ready = core.wait_ready(1s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), message_with_values("native.coreStartFailed", {{"status", Json(exit_signal_message(9))}}));
}

TEST(CoreProcess, NeverListeningCoreTimesOutWithNumbers) {
  StandInCore core(Json{{"run", {{"never_listen", true}}}});
  ASSERT_TRUE(core.slot);
  Status ready = core.wait_ready(1s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), fmt::format(R"({{"key":"native.coreListenTimeout","values":{{"port":{},"seconds":1}}}})",
                                           core.proxy_port));
}

TEST(CoreProcess, InterruptStopsThePortWait) {
  StandInCore core(Json{{"run", {{"never_listen", true}}}});
  ASSERT_TRUE(core.slot);
  // Raised before the wait: no attempt at all.
  std::stop_source raised;
  raised.request_stop();
  Status early = wait_core_port({"127.0.0.1", core.proxy_port}, 30s, core.slot, raised.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "native.connectCancelled");

  // Raised during the wait: the 30-second limit is never reached, so any
  // other answer than the cancel means the stop was not watched.
  std::stop_source later;
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    later.request_stop();
  });
  Status late = wait_core_port({"127.0.0.1", core.proxy_port}, 30s, core.slot, later.get_token());
  raiser.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "native.connectCancelled");
}

TEST(CoreProcess, MissingExecutableIsAStartError) {
  test::TempDir dir;
  auto logs = std::make_shared<LogBuffer>();
  TaskGroup readers;
  Result<CoreProcess> started =
      spawn_local_core({dir / "velmora-core", dir / "config.json", std::nullopt}, logs, readers);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "native.processSpawnFailed");
  EXPECT_NE(started.error().detail.find("os error 2"), std::string::npos) << started.error().describe();
}

// A hosted core answers for itself; its texts pass through unchanged.
class ScriptedHostedCore final : public HostedCore {
 public:
  explicit ScriptedHostedCore(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::optional<std::string>> poll_exit() override { return answer_; }

 private:
  Result<std::optional<std::string>> answer_;
};

TEST(CoreProcess, HostedCoreAnswersForItself) {
  struct Case {
    Result<std::optional<std::string>> answer;
    const char* wait;  // wait_core_port's error on an address nobody serves
  };
  auto closed = platform::pick_free_loopback_port();
  ASSERT_TRUE(closed);
  const Case cases[] = {
      {std::optional<std::string>("native.tunCoreStopped"),
       R"({"key":"native.coreStartFailed","values":{"status":"native.tunCoreStopped"}})"},
      {fail("native.tunServiceNotRunning"), "native.tunServiceNotRunning"},
      {std::optional<std::string>(), "timeout"},
  };
  for (const Case& c : cases) {
    std::optional<CoreProcess> slot(CoreProcess(std::make_unique<ScriptedHostedCore>(c.answer)));
    Status waited = wait_core_port({"127.0.0.1", *closed}, 0s, slot, std::stop_token());
    ASSERT_FALSE(waited);
    std::string expected = std::string(c.wait) == "timeout"
                               ? fmt::format(R"({{"key":"native.coreListenTimeout","values":{{"port":{},"seconds":0}}}})",
                                             *closed)
                               : c.wait;
    EXPECT_EQ(waited.error().text(), expected);
  }
}

TEST(CoreProcess, EmptySlotCountsAsEnded) {
  std::optional<CoreProcess> empty;
  std::stop_source interrupt;
  auto checked = core_wait_check(empty, interrupt.get_token());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->value_or("running"), "process missing");
  interrupt.request_stop();
  auto cancelled = core_wait_check(empty, interrupt.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "native.connectCancelled");
}

}  // namespace
}  // namespace qm
