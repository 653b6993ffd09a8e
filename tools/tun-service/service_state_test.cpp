/*
 * Drives ServiceState with a scripted host in place of a real core, so no process is started and
 * no test sleeps. The tests write to a shared record to make the host refuse, end or print, then
 * check the replies and the call counts. Time is passed in as an offset from a fixed start, which
 * lets the readiness delay be tested to the millisecond.
 */
#include "service_state.h"

#include <gtest/gtest.h>

namespace qm::standin {
namespace {

using namespace std::chrono_literals;

class FakeHost final : public CoreHost {
 public:
  // Kept outside the host, since ServiceState takes ownership of the host and the test still has
  // to reach these values.
  struct Seen {
    int starts = 0;
    int stops = 0;
    std::optional<std::string> exit;
    std::vector<std::string> output;
    std::optional<std::string> refuse;
  };
  explicit FakeHost(Seen& seen) : seen_(seen) {}
  Status start(const Json&) override {
    if (seen_.refuse) return fail(*seen_.refuse);
    ++seen_.starts;
    return {};
  }
  void stop() override { ++seen_.stops; }
  std::optional<std::string> exited() override { return seen_.exit; }
  std::vector<std::string> drain_output() override { return std::exchange(seen_.output, {}); }

 private:
  Seen& seen_;
};

struct Harness {
  FakeHost::Seen seen;
  // Must be declared after seen: the host holds a reference to it, and members are destroyed in
  // reverse order.
  ServiceState state{std::make_unique<FakeHost>(seen)};
  Clock::time_point t0 = Clock::now();

  TunResponse send(TunActionKind kind, std::string session = {}, bool flag = false, Clock::duration at = 0s) {
    TunRequest request{"id", 0, tun_action(kind, std::move(session))};
    request.action.arm = request.action.kill_switch = flag;
    return state.handle(request, 300ms, std::nullopt, t0 + at);
  }
};

TEST(StandinService, OneSessionAtATimeReadyAfterTheDelay) {
  Harness h;
  TunResponse started = h.send(TunActionKind::kStart, "s1");
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.session, "s1");
  EXPECT_FALSE(started.ready);
  EXPECT_FALSE(started.error);
  EXPECT_FALSE(started.blocking || started.protection_requested);

  EXPECT_EQ(h.send(TunActionKind::kStart, "s2").error, "native.tunSessionExists");
  TunResponse early = h.send(TunActionKind::kHeartbeat, "s1", false, 299ms);
  EXPECT_FALSE(early.ready);
  EXPECT_FALSE(early.logs.empty()) << "the start's own line comes with the first heartbeat";
  // Readiness needs now - started_ >= 300ms, so 299ms is too early and exactly 300ms is enough.
  EXPECT_TRUE(h.send(TunActionKind::kHeartbeat, "s1", false, 300ms).ready);
  h.seen.output = {"core line"};
  EXPECT_EQ(h.send(TunActionKind::kHeartbeat, "s1").logs, std::vector<std::string>{"core line"});
  EXPECT_TRUE(h.send(TunActionKind::kHeartbeat, "s1").logs.empty());

  TunResponse stopped = h.send(TunActionKind::kStop, "s1");
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.session);
  // The first start had no session to stop and the refused one never reached the host, so only
  // this stop counts.
  EXPECT_EQ(h.seen.stops, 1);
  EXPECT_TRUE(h.send(TunActionKind::kStart, "s2").running);
}

TEST(StandinService, GuardFollowsTheActions) {
  Harness h;
  struct Step {
    TunActionKind kind;
    bool flag;
    bool blocking;
    bool requested;
  };
  const Step steps[] = {
      {TunActionKind::kStart, true, true, true},          {TunActionKind::kStop, false, true, true},
      {TunActionKind::kRelease, false, false, false},     {TunActionKind::kProtectSwitch, false, true, false},
      {TunActionKind::kFinishSwitch, true, true, true},   {TunActionKind::kFinishSwitch, false, false, false},
      {TunActionKind::kArm, false, true, true},           {TunActionKind::kRelease, false, false, false},
  };
  // All steps share one harness, so each row begins with the guard the row before left: the stop
  // row expects true, true only because the start set both.
  for (const Step& step : steps) {
    TunResponse reply = h.send(step.kind, "s1", step.flag);
    EXPECT_EQ(reply.blocking, step.blocking) << tun_action_name(step.kind);
    EXPECT_EQ(reply.protection_requested, step.requested) << tun_action_name(step.kind);
  }
}

TEST(StandinService, CoreThatEndsIsReportedAndRefusalsPassThrough) {
  Harness h;
  ASSERT_TRUE(h.send(TunActionKind::kStart, "s1").running);
  // The host now reports an end, so the heartbeat's own check clears the session and the same
  // reply already carries the log line.
  h.seen.exit = "signal: 9";
  TunResponse beat = h.send(TunActionKind::kHeartbeat, "s1");
  EXPECT_FALSE(beat.running);
  EXPECT_FALSE(beat.session);
  EXPECT_NE(std::find(beat.logs.begin(), beat.logs.end(), "hosted core ended: signal: 9"), beat.logs.end());

  h.seen.exit.reset();
  h.seen.refuse = "native.tunConfigForbiddenOption";
  TunResponse refused = h.send(TunActionKind::kStart, "s2");
  EXPECT_EQ(refused.error, "native.tunConfigForbiddenOption");
  EXPECT_FALSE(refused.running);
}

}  // namespace
}  // namespace qm::standin
