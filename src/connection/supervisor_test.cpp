#include "connection/supervisor.h"

#include <gtest/gtest.h>

#include "host/events.h"

#include <vector>

#include "connection/connection_state.h"
#include "testing/temp_dir.h"
#include "testing/tun_service_fake.h"

#include <condition_variable>
#include <future>
#include <mutex>

namespace qm {
namespace {

using namespace std::chrono_literals;
using S = ConnectionState;

// Drives the pure decisions through an unbroken run of core ends, the way the
// driver applies them, with an injected clock: every restart's core ends
// again before it connects. The waits must double from 1 s to 16 s, and the
// sixth end gives up.
TEST(SupervisorSchedule, RestartsAfterDoublingWaitsThenGivesUp) {
  MonotonicTime now = MonotonicTime{} + 1000s;
  RestartSchedule schedule;
  SupervisorView view{S::kConnected, true, true, false, std::nullopt, now};
  std::vector<std::chrono::seconds> waits;
  std::string last_message;

  for (int end = 0; end < 6; ++end) {
    SupervisorActions actions = supervisor_step(view, {CoreExitKind::kEnded, "exit code: 1"}, now);
    ASSERT_TRUE(actions.core_exit) << "end " << end;
    EXPECT_FALSE(actions.note_connected);
    EXPECT_FALSE(actions.restart);
    CoreExitOutcome outcome = plan_core_exit(view.state, view.auto_reconnect);
    // The first end is of a connected core; later ones end a restarted core
    // that the driver has put back to RECONNECTING after its failed start.
    EXPECT_EQ(outcome, end == 0 ? CoreExitOutcome::kReconnect : CoreExitOutcome::kReconnectFailed);

    RestartDecision decision = schedule_core_restart(schedule, now, "exit code: 1");
    last_message = decision.message.text();
    if (decision.exhausted) break;
    view = SupervisorView{S::kReconnecting, false, true, false, schedule.deadline, now};

    // Not yet due one millisecond before the deadline, due at it.
    MonotonicTime due = *schedule.deadline;
    EXPECT_FALSE(supervisor_step(view, {}, due - 1ms).restart);
    SupervisorActions at_deadline = supervisor_step(view, {}, due);
    EXPECT_TRUE(at_deadline.restart);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(due - now));

    now = due + 100ms;  // the restarted core runs briefly, then ends again
    view = SupervisorView{S::kReconnecting, true, true, false, std::nullopt, now};
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(last_message, R"({"key":"recovery.coreExhausted","values":{"error":"exit code: 1"}})");
  EXPECT_FALSE(schedule.deadline);
}

TEST(SupervisorSchedule, StableConnectionRenewsBudget) {
  MonotonicTime start = MonotonicTime{} + 50s;
  RestartSchedule schedule;
  schedule.attempts = 4;
  SupervisorView view{S::kConnected, true, true, false, std::nullopt, start};
  // Every round while connected notes the uptime.
  for (MonotonicTime t = start; t <= start + 120s; t += 500ms) {
    SupervisorActions actions = supervisor_step(view, {}, t);
    ASSERT_TRUE(actions.note_connected);
    note_connected(schedule, t);
  }
  EXPECT_EQ(schedule.attempts, 0);
  RestartDecision next = schedule_core_restart(schedule, start + 121s, "exit code: 1");
  EXPECT_EQ(next.attempt, 1);
  EXPECT_EQ(next.delay, 1s);
}

TEST(SupervisorStep, RestartOnlyWhenEverythingAllows) {
  MonotonicTime now = MonotonicTime{} + 10s;
  MonotonicTime passed = now - 1ms;
  struct Case {
    const char* name;
    SupervisorView view;
    bool restart;
  };
  const Case cases[] = {
      {"due", {S::kReconnecting, false, true, false, passed, now}, true},
      {"deadline ahead", {S::kReconnecting, false, true, false, now + 1ms, now}, false},
      {"no deadline", {S::kReconnecting, false, true, false, std::nullopt, now}, false},
      {"disconnect under way", {S::kReconnecting, false, true, true, passed, now}, false},
      {"auto-reconnect off", {S::kReconnecting, false, false, false, passed, now}, false},
      {"core present", {S::kReconnecting, true, true, false, passed, now}, false},
      {"failed, not reconnecting", {S::kFailed, false, true, false, passed, now}, false},
      {"disconnecting", {S::kDisconnecting, false, true, false, passed, now}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supervisor_step(c.view, {}, now).restart, c.restart) << c.name;
  }
}

TEST(SupervisorStep, ExitUptimeAndGuardPollDecisions) {
  MonotonicTime now = MonotonicTime{} + 10s;
  SupervisorView connected{S::kConnected, true, true, false, std::nullopt, now - 1s};

  SupervisorActions running = supervisor_step(connected, {}, now);
  EXPECT_FALSE(running.core_exit);
  EXPECT_TRUE(running.note_connected);
  EXPECT_FALSE(running.poll_guard);  // polled a second ago

  SupervisorActions failed_query = supervisor_step(connected, {CoreExitKind::kQueryFailed, "broken pipe"}, now);
  ASSERT_TRUE(failed_query.core_exit);
  EXPECT_EQ(failed_query.core_exit->kind, CoreExitKind::kQueryFailed);
  EXPECT_FALSE(failed_query.note_connected);

  // No core: an exit report cannot come from anywhere and is ignored.
  SupervisorView idle{S::kIdle, false, false, false, std::nullopt, std::nullopt};
  SupervisorActions nothing = supervisor_step(idle, {CoreExitKind::kEnded, "x"}, now);
  EXPECT_FALSE(nothing.core_exit);
  EXPECT_TRUE(nothing.poll_guard);  // never polled

  SupervisorView polled_2s_ago{S::kIdle, false, false, false, std::nullopt, now - 2s};
  EXPECT_TRUE(supervisor_step(polled_2s_ago, {}, now).poll_guard);
  SupervisorView polled_just_under{S::kIdle, false, false, false, std::nullopt, now - 1999ms};
  EXPECT_FALSE(supervisor_step(polled_just_under, {}, now).poll_guard);
}

// The groups' members are read at once after a start and then every few
// seconds, only while connected with a core whose groups pick their member
// themselves.
TEST(SupervisorStep, GroupReadsFollowAConnectionWithSelfChoosingGroups) {
  MonotonicTime now = MonotonicTime{} + 10s;
  struct Case {
    const char* name;
    ConnectionState state;
    bool core_running;
    bool follow_groups;
    std::optional<MonotonicTime> last;
    bool due;
  };
  const Case cases[] = {
      {"just connected", S::kConnected, true, true, std::nullopt, true},
      {"read a moment ago", S::kConnected, true, true, now - 2999ms, false},
      {"due again", S::kConnected, true, true, now - 3s, true},
      {"only selectors", S::kConnected, true, false, std::nullopt, false},
      {"reconnecting", S::kReconnecting, true, true, std::nullopt, false},
      {"the core ended", S::kConnected, false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_poll_due(c.state, c.core_running, c.follow_groups, c.last, now), c.due) << c.name;
  }
}

TEST(SupervisorStep, CoreExitOutcomeByState) {
  struct Case {
    S state;
    bool auto_reconnect;
    CoreExitOutcome outcome;
  };
  const Case cases[] = {
      {S::kIdle, true, CoreExitOutcome::kExpected},
      {S::kDisconnecting, true, CoreExitOutcome::kExpected},
      {S::kConnected, true, CoreExitOutcome::kReconnect},
      {S::kConnected, false, CoreExitOutcome::kCrashed},
      {S::kReconnecting, true, CoreExitOutcome::kReconnectFailed},
      {S::kPreparing, true, CoreExitOutcome::kCrashed},
      {S::kConnecting, true, CoreExitOutcome::kCrashed},
      {S::kFailed, true, CoreExitOutcome::kCrashed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_core_exit(c.state, c.auto_reconnect), c.outcome) << contract_name(c.state);
  }
}

TEST(SupervisorGuardPoll, FoldsReplyIntoFlags) {
  auto reply = [](bool blocking, bool requested, std::optional<std::string> protection_error = std::nullopt,
                  std::optional<std::string> error = std::nullopt) {
    TunResponse r;
    r.blocking = blocking;
    r.protection_requested = requested;
    r.protection_error = std::move(protection_error);
    r.error = std::move(error);
    return Result<TunResponse>(r);
  };
  const std::string arm_failed = R"({"key":"log.tunGuardArmFailed","values":{"error":"no firewall"}})";
  struct Case {
    const char* name;
    GuardFlags before;
    Result<TunResponse> reply;
    GuardFlags after;
    bool changed;
    bool logged;
  };
  const Case cases[] = {
      {"unchanged", {true, true}, reply(true, true), {true, true}, false, false},
      {"service lifted the block", {true, true}, reply(false, true), {true, false}, true, false},
      {"request failed clears blocked only", {true, true}, fail("native.tunServiceNotRunning"), {true, false}, true,
       false},
      {"reply error clears blocked", {false, true}, reply(true, false, std::nullopt, "boom"), {false, false}, true,
       false},
      {"arm failure while blocking", {true, true}, reply(true, true, "no firewall"), {true, true}, false, true},
      {"arm failure, first time", {false, false}, reply(false, true, "no firewall"), {true, false}, true, true},
      {"arm failure already told", {true, false}, reply(false, true, "no firewall"), {true, false}, false, false},
  };
  for (const Case& c : cases) {
    GuardPollResult result = apply_guard_poll(c.before, c.reply);
    EXPECT_EQ(result.flags, c.after) << c.name;
    EXPECT_EQ(result.changed, c.changed) << c.name;
    EXPECT_EQ(result.log_line.has_value(), c.logged) << c.name;
    if (c.logged && result.log_line) {
      EXPECT_EQ(*result.log_line, arm_failed) << c.name;
    }
  }
}

// A service that answers only when the test lets it.
class HeldService final : public TunServiceClient {
 public:
  Result<TunResponse> request(const TunKey&, const TunAction&, const TunTimeouts&) override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return released_; });
    TunResponse reply;
    reply.blocking = true;
    reply.protection_requested = true;
    return reply;
  }
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
};

// A fresh record that talks to `service`, with the key file at `key_file`.
std::shared_ptr<ConnectionRecordLock> record_served_by(std::shared_ptr<TunServiceClient> service,
                                           const std::filesystem::path& key_file) {
  ConnectionDeps deps;
  deps.tun_service = std::move(service);
  auto lock = make_connection_record(std::move(deps));
  lock->lock()->tun_key_path = key_file;
  return lock;
}

// The guard poll asks the service without the record's lock, and a reply that
// arrives after someone else changed the guard is dropped.
TEST(SupervisorDriver, GuardPollLeavesTheLockFreeAndDropsAStaleReply) {
  test::TempDir dir;
  ASSERT_TRUE(write_tun_credentials(dir / "tun-service.json", TunKey{}));
  auto service = std::make_shared<HeldService>();
  auto lock = record_served_by(service, dir / "tun-service.json");
  host::EventHub events;
  int emitted = 0;
  events.observe([&](const std::string&, const Json&) { ++emitted; });
  ConnectionSupervisor supervisor(&events, lock);
  auto round = std::async(std::launch::async, [&] { supervisor.run_round(); });
  ASSERT_TRUE(service->wait_asked());

  {
    auto [state, guard] = lock->try_lock();
    ASSERT_EQ(state, ConnectionRecordLock::TryState::kAcquired) << "the poll holds the record's lock while it waits";
    (*guard)->traffic_blocked = true;  // a release or arm happened meanwhile
  }
  service->release();
  ASSERT_EQ(round.wait_for(10s), std::future_status::ready);
  LockedConnectionRecord locked = lock->lock();
  EXPECT_TRUE(locked->traffic_blocked);
  EXPECT_FALSE(locked->tun_guard_armed) << "a stale reply was applied";
  EXPECT_EQ(emitted, 0);
}

// The same poll with nothing changed in between is applied, with one event.
// A record whose TUN service holds the guard (blocking, protection
// requested), and the state events it sends.
struct GuardedRecord {
  GuardedRecord() {
    EXPECT_TRUE(write_tun_credentials(dir / "tun-service.json", key));
    service->update([](FakeTunService::State& s) { s.blocking = s.protection_requested = true; });
    events.observe([this](const std::string& name, const Json&) { emitted += name == "connection://state"; });
  }
  test::TempDir dir;
  TunKey key{};
  std::shared_ptr<FakeTunService> service = std::make_shared<FakeTunService>(key);
  std::shared_ptr<ConnectionRecordLock> lock = record_served_by(service, dir / "tun-service.json");
  host::EventHub events;
  int emitted = 0;
};

TEST(SupervisorDriver, GuardPollAppliesAFreshReply) {
  GuardedRecord guarded;
  std::shared_ptr<FakeTunService>& service = guarded.service;
  std::shared_ptr<ConnectionRecordLock>& lock = guarded.lock;
  int& emitted = guarded.emitted;
  ConnectionSupervisor supervisor(&guarded.events, lock);
  supervisor.run_round();
  supervisor.run_round();  // within 2 s of the first: no second poll
  {
    LockedConnectionRecord locked = lock->lock();
    EXPECT_TRUE(locked->traffic_blocked);
    EXPECT_TRUE(locked->tun_guard_armed);
  }
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(service->actions(), (std::vector<std::string>{"status"}));
}

// A connect, restart or switch under way owns the core and the guard flags:
// a round leaves the record alone, and the next one after its end goes on.
TEST(SupervisorDriver, ARoundLeavesTheRecordToAnOperationUnderWay) {
  GuardedRecord guarded;
  std::shared_ptr<FakeTunService>& service = guarded.service;
  std::shared_ptr<ConnectionRecordLock>& lock = guarded.lock;
  ConnectionSupervisor supervisor(&guarded.events, lock);

  lock->lock()->operation.begin();
  supervisor.run_round();
  EXPECT_TRUE(service->actions().empty()) << "the guard was asked for during the operation";
  EXPECT_FALSE(lock->lock()->traffic_blocked);
  EXPECT_FALSE(lock->lock()->last_guard_poll);

  lock->lock()->operation.end();
  supervisor.run_round();
  EXPECT_EQ(service->actions(), (std::vector<std::string>{"status"}));
  EXPECT_TRUE(lock->lock()->traffic_blocked);
  EXPECT_EQ(guarded.emitted, 1);
}

// A failure that says the TUN service could not be reached, bare or as the
// cause a restart's or the kill switch's words wrap, is over once the
// service answers; any other failure is not.
TEST(SupervisorOutage, NamesTheServiceOutageAlsoAsAWrappedCause) {
  const std::string not_running = "native.tunServiceNotRunning";
  const std::string exhausted =
      Message(keys::kRecoveryCoreExhausted, {{"error", Json(Message(keys::kCoreSpawnFailed, {{"error", Json(not_running)}}).text())}})
          .text();
  struct Case {
    const char* name;
    Message message;
    bool outage;
  };
  const Case cases[] = {
      {"bare", Message(keys::kTunServiceNotRunning), true},
      {"restarts gave up", Message(keys::kRecoveryCoreExhausted, {{"error", Json(not_running)}}), true},
      {"kill switch around a spawn failure", Message(keys::kTunGuardBlocking, {{"error", Json(exhausted)}}), true},
      {"key refused", Message(keys::kTunAuthFailed), true},
      {"core crashed", Message(keys::kCoreCrashed, {{"status", Json("exit code: 1")}}), false},
      {"profile refused by the service", Message(keys::kTunConfigInvalid), false},
      {"a value that only looks like JSON", Message(keys::kCoreCrashed, {{"status", Json("{not json")}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_tun_service_outage(c.message), c.outage) << c.name;
}

// A connection that failed because the service could not be reached ends
// its failure at the first poll that the service answers: IDLE, the message
// saying the service runs again, one event for every page. While the
// service does not answer, and for a failure of another cause, it stays.
TEST(SupervisorDriver, AServiceOutageFailureEndsWhenTheServiceAnswersAgain) {
  struct Case {
    const char* name;
    Message failure;
    bool reachable;
    bool ends;
  };
  const Case cases[] = {
      {"outage, service back", Message(keys::kRecoveryCoreExhausted, {{"error", Json("native.tunServiceNotRunning")}}), true, true},
      {"outage, still down", Message(keys::kTunServiceNotRunning), false, false},
      {"other failure", Message(keys::kCoreCrashed, {{"status", Json("exit code: 1")}}), true, false},
  };
  for (const Case& c : cases) {
    GuardedRecord guarded;
    guarded.service->update([](FakeTunService::State& s) { s.blocking = s.protection_requested = false; });
    guarded.service->set_unreachable(!c.reachable);
    {
      LockedConnectionRecord locked = guarded.lock->lock();
      locked->state = S::kFailed;
      locked->message = c.failure;
    }
    ConnectionSupervisor supervisor(&guarded.events, guarded.lock);
    supervisor.run_round();
    LockedConnectionRecord locked = guarded.lock->lock();
    EXPECT_EQ(locked->state, c.ends ? S::kIdle : S::kFailed) << c.name;
    EXPECT_EQ(locked->message, c.ends ? Message(keys::kTunServiceReady) : c.failure) << c.name;
    EXPECT_EQ(guarded.emitted, c.ends ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace qm
