// The TUN session's rules against the scripted service: heartbeat spacing
// and tolerance, the start's waits and refusals, the guard release.

#include "connection/tun_session.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/tun_service_fake.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class TunSessionTest : public ::testing::Test {
 protected:
  // The file gets the same key the fake service was built with. A fatal failure here keeps the
  // test body from running.
  void SetUp() override { ASSERT_TRUE(write_tun_credentials(key_file(), key)); }
  std::filesystem::path key_file() const { return dir / "tun-service.json"; }
  // Passes no wake signal, so any pause inside the start is a plain timed one.
  Result<CoreProcess> start(bool kill_switch = false) {
    return tun_session_start(service, key_file(), Json::object(), kill_switch, logs, interrupt.get_token());
  }
  std::size_t count(const std::string& action) const { return std::ranges::count(service->actions(), action); }

  test::TempDir dir;
  TunKey key{1, 2, 3};
  std::shared_ptr<FakeTunService> service = std::make_shared<FakeTunService>(key);
  std::shared_ptr<LogBuffer> logs = std::make_shared<LogBuffer>();
  std::stop_source interrupt;
};

TEST_F(TunSessionTest, HeartbeatsAreSpacedAndToleratedForTenSeconds) {
  // The start sends the first heartbeat itself, so with two needed the core is still not ready
  // when the short spacing is checked; the first poll below brings the second.
  service->update([](FakeTunService::State& s) { s.ready_after_heartbeats = 2; });
  Result<CoreProcess> process = start();
  ASSERT_TRUE(process) << process.error().describe();
  TunSession& session = *dynamic_cast<TunSession*>(process->hosted());
  // Later times are computed from t0 and handed in, so nothing has to sleep. They begin at t0 + 1s
  // to be clear of the heartbeat the start sent at the real time.
  MonotonicTime t0 = MonotonicClock::now();
  std::size_t sent = count("heartbeat");

  // Not ready yet: 100 ms apart.
  EXPECT_TRUE(session.begin_heartbeat(t0 + 1s));
  EXPECT_FALSE(session.begin_heartbeat(t0 + 1s + 99ms));
  EXPECT_TRUE(session.begin_heartbeat(t0 + 1s + 100ms));
  // Ready: 2 s apart.
  EXPECT_EQ(session.poll(t0 + 2s).kind, TunPollKind::kRunning);
  ASSERT_TRUE(session.ready());
  // One second after the last attempt would be enough while starting, but not now that the core is
  // ready; "running" is the answer given without a request.
  EXPECT_EQ(session.poll(t0 + 3s).kind, TunPollKind::kRunning);
  EXPECT_EQ(count("heartbeat"), sent + 1) << "the second poll came too early to send";

  // Transport failures are tolerated until 10 s after the last reply.
  EXPECT_EQ(session.apply_heartbeat(fail("native.tunServiceNotRunning"), t0 + 2s + 9900ms).kind, TunPollKind::kRunning);
  // The last reply came at t0 + 2s, so this is exactly 10 s later, and the limit itself already
  // counts as failure.
  TunPoll failed = session.apply_heartbeat(fail("native.tunServiceNotRunning"), t0 + 12s);
  EXPECT_EQ(failed.kind, TunPollKind::kFailed);
  EXPECT_EQ(failed.text, "native.tunServiceNotRunning");

  // A reply for another session means ours has stopped; its lines are kept.
  service->update([](FakeTunService::State& s) {
    s.session = "someone-else";
    s.pending_logs = {"line"};
  });
  TunPoll stopped = session.poll(t0 + 20s);
  EXPECT_EQ(stopped.kind, TunPollKind::kStopped);
  EXPECT_EQ(stopped.text, "native.tunCoreStopped");
  EXPECT_EQ(logs->lines().back().substr(21), "[TUN] line");
}

TEST_F(TunSessionTest, StartWaitsForTheOlderSessionAndRetriesWithTheSameId) {
  // The older session has gone by the time the wait asks.
  service->reply_error_next(TunActionKind::kStart, "native.tunSessionExists");
  Result<CoreProcess> process = start();
  ASSERT_TRUE(process) << process.error().describe();
  EXPECT_EQ(count("start"), 2u);
  // Equal ids show that the second "start" reused the id of the session object, so its later
  // "stop" will name the session that is running.
  EXPECT_EQ(service->state().session, dynamic_cast<TunSession*>(process->hosted())->id());
}

TEST_F(TunSessionTest, RefusedStartsAskTheServiceToStopThatSession) {
  service->reply_error_next(TunActionKind::kStart, "native.tunCoreNotStarted");
  // The session object was dropped inside the failed start, and its destructor sent the "stop"
  // seen next.
  EXPECT_EQ(start().error().key, "native.tunCoreNotStarted");
  EXPECT_EQ(service->actions().back(), "stop");

  // The requests before the wait do not look at the token. The cancellation comes from
  // wait_tun_session_gone, entered because an older session is running, and it returns before its
  // first status request.
  interrupt.request_stop();
  service->update([](FakeTunService::State& s) {
    s.session = "older";
    s.running = true;
  });
  EXPECT_EQ(start().error().key, "native.connectCancelled");
}

TEST_F(TunSessionTest, ReleaseWithoutAKeyFile) {
  ConnectionRecord record;
  record.deps.tun_service = service;
  EXPECT_TRUE(release_tun_guard(record)) << "nothing armed, nothing to release";
  record.tun_guard_armed = true;
  // Without a key file the release cannot be sent, so the refusal must leave the armed flag as it
  // was.
  EXPECT_EQ(release_tun_guard(record).error().key, "native.tunServiceNotInitialized");
  EXPECT_TRUE(record.tun_guard_armed);

  // With the key file in place the request is really attempted, and the unreachable service makes
  // it fail.
  record.tun_key_path = key_file();
  record.traffic_blocked = record.switch_pending = true;
  service->set_unreachable(true);
  EXPECT_EQ(release_tun_guard(record).error().key, "native.tunServiceNotRunning");
  EXPECT_FALSE(record.traffic_blocked);
  // These two survive the failure, so the record still shows that there is something to release
  // when the service is back.
  EXPECT_TRUE(record.tun_guard_armed && record.switch_pending);
  service->set_unreachable(false);
  // The same call now gets its answer, and only then are the remaining flags cleared.
  EXPECT_TRUE(release_tun_guard(record));
  EXPECT_FALSE(record.tun_guard_armed || record.switch_pending || record.traffic_blocked);
}

}  // namespace
}  // namespace qm
