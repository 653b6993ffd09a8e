/*
 * Runs set_connection_mode_blocking first on bare records and then on live connections. The table
 * test sets state and mode by hand and checks that the call records the mode, leaves it or refuses
 * it, without events. The end-to-end tests connect in system mode first, because only a connected
 * record takes the protected switch. Two of them give the record a fake TUN service that starts a
 * real core for a session, then compare the record, the stored profile, the processes and the
 * requests the service saw.
 */
#include "connection/mode_switch.h"

#include <gtest/gtest.h>

#include <map>

#include "base/messages.h"
#include "connection/core_process.h"
#include "connection/tun_session.h"
#include "testing/connection_fixture.h"
#include "testing/programs.h"
#include "testing/tun_service_fake.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using S = ConnectionState;
using M = ConnectionMode;

// No row moves a connected record between system and TUN mode or re-applies a profile in one of
// them, so none enters the protected switch and the record needs no core, profile file or service.
TEST(ModeSwitch, RecordsOrRefusesByState) {
  struct Case {
    const char* name;
    S state;
    ConnectionMode mode;
    ConnectionMode wanted;
    bool with_config;
    std::string error;  // empty: success
    ConnectionMode mode_after;
  };
  // The connected manual row with a config gets past the first same-mode check, which lets a
  // possible re-apply through. Manual mode has no protected switch, so the second same-mode check
  // answers success and the config goes unused.
  const Case cases[] = {
      {"idle system to manual", S::kIdle, M::kSystem, M::kManual, false, "", M::kManual},
      {"idle manual to system", S::kIdle, M::kManual, M::kSystem, false, "", M::kSystem},
      {"failed records too, config ignored", S::kFailed, M::kSystem, M::kTun, true, "", M::kTun},
      {"connecting", S::kConnecting, M::kSystem, M::kManual, false, "native.disconnectToChangeMode", M::kSystem},
      {"connected system to manual", S::kConnected, M::kSystem, M::kManual, false, "native.disconnectToChangeMode",
       M::kSystem},
      {"connected manual to system", S::kConnected, M::kManual, M::kSystem, false, "native.disconnectToChangeMode",
       M::kManual},
      {"connected manual, same mode with config", S::kConnected, M::kManual, M::kManual, true, "", M::kManual},
      {"same mode while reconnecting", S::kReconnecting, M::kSystem, M::kSystem, false, "", M::kSystem},
  };
  for (const Case& c : cases) {
    ConnectionRecordLock lock;
    {
      // The scope lets go of the lock before the call below, which waits for the same lock.
      LockedConnectionRecord locked = lock.lock();
      locked->state = c.state;
      locked->mode = c.mode;
    }
    host::EventHub events;
    int emitted = 0;
    // State events come only from the protected switch, so the count must stay at zero in
    // successes and refusals alike.
    events.observe([&](const std::string&, const Json&) { ++emitted; });
    std::optional<std::string> config;
    if (c.with_config) config = "{}";
    Status result = set_connection_mode_blocking(lock, &events, c.wanted, config);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      EXPECT_EQ(result ? "" : result.error().text(), c.error) << c.name;
    }
    LockedConnectionRecord locked = lock.lock();
    EXPECT_EQ(locked->mode, c.mode_after) << c.name;
    EXPECT_EQ(locked->state, c.state) << c.name;
    EXPECT_EQ(emitted, 0) << c.name;
  }
}

// The fake TUN service with a real stand-in core behind each started session.
class HostingService {
 public:
  explicit HostingService(const std::filesystem::path& dir) : dir_(dir) {
    // The bytes run 1, 8, 15 and so on, cut to eight bits. They are filled in before the fake and
    // the credentials file are made, so both get the same key.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    fake = std::make_shared<FakeTunService>(key_);
    EXPECT_TRUE(write_tun_credentials(dir / "tun-service.json", key_));
    fake->on_start([this](const std::string& session, const Json& config) -> Status {
      std::filesystem::path file = dir_ / ("hosted-" + session + ".json");
      RETURN_IF_ERROR(atomic_write_file(file, dump_json(config)));
      ASSIGN_OR_RETURN(CoreProcess process, spawn_local_core({test::core_path(), file, std::nullopt}, logs_, readers_));
      // The mutex guards only the map; writing the file and starting the core happen before it is
      // taken.
      std::lock_guard lock(mutex_);
      hosted_.emplace(session, std::move(process));
      return {};
    });
    fake->on_stop([this](const std::string& session) { end(session); });
  }
  ~HostingService() {
    std::vector<std::string> sessions;
    {
      // The ids are copied first because end() takes this same non-recursive mutex and erases from
      // the map being walked.
      std::lock_guard lock(mutex_);
      for (const auto& [id, process] : hosted_) sessions.push_back(id);
    }
    for (const std::string& id : sessions) end(id);
  }

  // Makes the fixture's record talk to this service, with its key file.
  void serve(test::ConnectionFixture& fx) {
    // The record now shares the fake, whose callbacks point back to this object. The tests declare
    // the service before the fixture, so it is destroyed after it.
    fx.lock->lock()->deps.tun_service = fake;
    std::filesystem::copy_file(dir_ / "tun-service.json", fx.dir / "tun-service.json");
  }

  std::shared_ptr<FakeTunService> fake;

 private:
  void end(const std::string& session) {
    std::optional<CoreProcess> process;
    {
      std::lock_guard lock(mutex_);
      auto it = hosted_.find(session);
      // A session that was already stopped, or never got a core, has no entry and needs nothing.
      if (it == hosted_.end()) return;
      // The process is moved out under the lock, then killed and reaped after it, so a slow exit
      // does not hold up other sessions.
      process.emplace(std::move(it->second));
      hosted_.erase(it);
    }
    (void)process->local_child()->kill();
    (void)process->local_child()->wait();
  }

  std::filesystem::path dir_;
  TunKey key_{};
  std::shared_ptr<LogBuffer> logs_ = std::make_shared<LogBuffer>();
  TaskGroup readers_;
  std::mutex mutex_;
  // Declared last and so destroyed first, while the log buffer and reader group its processes were
  // started with still exist.
  std::map<std::string, CoreProcess> hosted_;
};

// A profile that differs from the fixture's by one outbound the test can see.
std::string candidate_profile(std::uint16_t port) {
  // The port is the caller's, so a core started from the candidate serves where the fixture
  // expects the proxy.
  Json config = test::standin_config(port, ControllerAccess{});
  config["outbounds"].push_back(Json{{"tag", "candidate-node"}, {"type", "direct"}});
  return dump_json(config);
}

TEST(ModeSwitchE2E, ReapplyInSystemModeKeepsTheCoreBesideTheClient) {
  test::TempDir service_dir;
  HostingService service(service_dir.path());
  test::ConnectionFixture fx;
  service.serve(fx);
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  int local_pid = fx.core_pid();
  ASSERT_GT(local_pid, 0);

  // The mode stays the same; it is the config on a connected record that makes this a switch and
  // not a no-op.
  Status switched = set_connection_mode_blocking(*fx.lock, &fx.events, ConnectionMode::kSystem, candidate_profile(fx.proxy_port));
  ASSERT_TRUE(switched) << switched.error().text();
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_EQ(locked->state, S::kConnected);
    EXPECT_EQ(locked->mode, ConnectionMode::kSystem);
    ASSERT_TRUE(locked->process);
    EXPECT_TRUE(locked->process->local_child()) << "the system proxy's core is ours, not the service's";
    EXPECT_FALSE(locked->switch_pending);
    EXPECT_FALSE(locked->traffic_blocked);
    // The guard stays armed after a switch only in TUN mode with the kill switch on, so system
    // mode must leave it off.
    EXPECT_FALSE(locked->tun_guard_armed);
    EXPECT_TRUE(locked->auto_reconnect);
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed but unreaped child
  // would still be found, so this also shows that the old core was waited for.
  EXPECT_NE(::kill(local_pid, 0), 0) << "the previous core must be stopped";
  EXPECT_NE(fx.core_pid(), local_pid);
  EXPECT_NE(test::read_file(fx.dir / "config.json").find("candidate-node"), std::string::npos);
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer),
            platform::text_value(own_proxy_server(fx.proxy_port)));
  // A request through the proxy shows that the new core carries traffic, beyond what the record
  // says of it.
  test::OneShotHttpServer server;
  EXPECT_NE(test::get_through_proxy(fx.proxy_port, "http://127.0.0.1:" + std::to_string(server.port) + "/")
                .find("hello through"),
            std::string::npos);
  std::vector<std::string> actions = service.fake->actions();
  // The block is held while the core is replaced and lifted once the new one serves.
  std::erase(actions, "status");
  // Status queries are dropped, as their number is not part of the check. The new core is a local
  // child with no service session to hand the guard to, so the block ends with a plain release.
  EXPECT_EQ(actions, (std::vector<std::string>{"protect_switch", "release"}));
  EXPECT_FALSE(service.fake->state().blocking);
}

TEST(ModeSwitchE2E, FailedSwitchReconnectsWithThePreviousProfile) {
  test::TempDir service_dir;
  HostingService service(service_dir.path());
  test::ConnectionFixture fx;
  service.serve(fx);
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  // The candidate's start in the service is refused; the system proxy's
  // core comes back beside the client.
  service.fake->fail_next(TunActionKind::kStart, "hosting refused");

  // The local core is stopped and the candidate written before the refused start fails the
  // connect. The switch then writes the old text back and connects again in system mode, yet still
  // answers with the first error, so a failed status here goes with a live connection.
  Status switched = set_connection_mode_blocking(*fx.lock, &fx.events, ConnectionMode::kTun, candidate_profile(fx.proxy_port));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text(),
            message_with_values("native.coreSpawnFailed", {{"error", Json("hosting refused")}}));
  LockedConnectionRecord locked = fx.lock->lock();
  EXPECT_EQ(locked->state, S::kConnected);
  EXPECT_EQ(locked->mode, ConnectionMode::kSystem);
  EXPECT_TRUE(locked->auto_reconnect);
  ASSERT_TRUE(locked->process);
  EXPECT_TRUE(locked->process->local_child());
  // The connect that brings the old mode back also finishes the pending switch, which clears both
  // flags.
  EXPECT_FALSE(locked->switch_pending || locked->traffic_blocked);
  // The profile that worked is back; the rejected candidate is not kept.
  std::string profile = test::read_file(fx.dir / "config.json");
  EXPECT_EQ(profile.find("candidate-node"), std::string::npos);
  EXPECT_NE(profile.find("\"n1\""), std::string::npos);
  // The previous connection is up again, so the stored intent must still ask for one.
  EXPECT_EQ(test::read_file(fx.dir / "connection-intent.json"), "true");
}

TEST(ModeSwitchE2E, NoKeyPathFailsAfterTheDryRunWithNothingChanged) {
  test::ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  std::string before = test::read_file(fx.dir / "config.json");
  int pid = fx.core_pid();
  {
    LockedConnectionRecord locked = fx.lock->lock();
    // The key path is checked after the dry run but before the service is asked or the core
    // stopped, so its absence ends the switch while the old connection is untouched.
    locked->tun_key_path.reset();
  }
  Status switched = set_connection_mode_blocking(*fx.lock, &fx.events, ConnectionMode::kSystem, candidate_profile(fx.proxy_port));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text(), "native.tunServiceNotInitialized");
  EXPECT_EQ(test::read_file(fx.dir / "config.json"), before);
  EXPECT_EQ(fx.core_pid(), pid);
  LockedConnectionRecord locked = fx.lock->lock();
  EXPECT_EQ(locked->state, S::kConnected);
  // The flag is set only after the request to the service, which this switch never gets to.
  EXPECT_FALSE(locked->switch_pending);
}

}  // namespace
}  // namespace qm
