// TUN mode end to end with real processes: the stand-in TUN service is
// installed through the test elevator, hosts the stand-in core as its child,
// and the connection runs through it: connect, traffic, heartbeats, mode
// switches under the guard, a service that goes away, faults, uninstall.

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/messages.h"
#include "connection/connection.h"
#include "connection/core_process.h"
#include "connection/mode_switch.h"
#include "connection/supervisor.h"
#include "connection/tun_session.h"
#include "system_tools/tun_install.h"
#include "testing/connection_fixture.h"
#include "testing/elevator_fake.h"
#include "testing/programs.h"
#include "testing/tun_standin.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class TunModeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.elevator = elevator;
    tools.tun_service = service.client();
    // The manifest's directory is made inside the fixture's own directory, where temp_dirs_left
    // can count what remains.
    tools.temp_root = fx.dir.path();
    // Any name other than the core's gets the service program; the install task asks for just
    // these two.
    tools.locate_sidecar = [](std::string_view name) -> Result<std::filesystem::path> {
      if (name == "velmora-core") return std::filesystem::path(test::core_path());
      return std::filesystem::path(test::tun_service_path());
    };
    // The record gets the same client object as the tools, so a connect talks to the service that
    // install() set up.
    fx.lock->lock()->deps.tun_service = tools.tun_service;
  }

  std::filesystem::path key_file() const { return fx.dir / "tun-service.json"; }
  // As the commands do: what the connection allows is read from its view.
  Status allowed(TunTouch touch) { return tun_touch_allowed(*test::published_of(*fx.lock)->read(), touch); }
  // The view is read while the arguments are built, before the task tries the operation lock. The
  // refusal is still reported after the lock's own error, because the task looks at `allowed`
  // second.
  Result<TunServiceStatus> install() {
    return install_tun_service_task(key_file(), allowed(TunTouch::kInstall), tools);
  }
  Result<TunServiceStatus> uninstall() {
    return uninstall_tun_service_task(key_file(), allowed(TunTouch::kUninstall), tools);
  }
  Result<TunResponse> status() { return tun_service_status_request(*tools.tun_service, key_file()); }
  // The text looked for is the body OneShotHttpServer sends, so a match means that the request
  // went through the proxy port and back. With nobody listening on that port the response stays
  // empty and the answer is false; the server's destructor then wakes its unused accept.
  bool serves_traffic() {
    test::OneShotHttpServer server;
    std::string response =
        test::get_through_proxy(fx.proxy_port, "http://127.0.0.1:" + std::to_string(server.port) + "/probe");
    return response.find("hello through") != std::string::npos;
  }
  // The lock is taken for one search and released on return, so a loop polling this leaves room
  // for other threads to take it and add lines.
  bool has_log(std::string_view needle) {
    LockedConnectionRecord locked = fx.lock->lock();
    for (const std::string& line : locked->logs->lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Counts the entries with the prefix PrivateTempDir::make uses; each comparison adds 0 or 1.
  std::size_t temp_dirs_left() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fx.dir.path())) {
      n += entry.path().filename().string().starts_with(".tmp");
    }
    return n;
  }

  // Declared first, so the connection (and its hosted session) goes first.
  test::TunStandin service;
  test::ConnectionFixture fx;
  // Built from service.environment(), so `service` must be declared above it.
  std::shared_ptr<test::TestElevator> elevator =
      std::make_shared<test::TestElevator>(std::vector{service.environment()});
  SystemTools tools;
};

// Walks the whole life of the service once, without a kill switch: install, connect, heartbeats,
// disconnect, uninstall.
TEST_F(TunModeE2E, InstallConnectServeDisconnectUninstall) {
  Result<TunServiceStatus> installed = install();
  ASSERT_TRUE(installed) << installed.error().describe();
  EXPECT_EQ(*installed, (TunServiceStatus{true, false, false, "native.tunServiceReady"}));
  EXPECT_EQ(test::mode_of(key_file()), 0600u);
  EXPECT_EQ(temp_dirs_left(), 0u) << "the manifest's directory is removed";
  ASSERT_EQ(elevator->calls().size(), 1u);
  // Index 0 of a call is the program and index 1 the flag, the order in which
  // run_service_program_elevated builds argv.
  EXPECT_EQ(elevator->calls()[0][1], "--install");

  Result<Json> connected = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun);
  ASSERT_TRUE(connected) << connected.error().describe();
  EXPECT_EQ((*connected)["phase"], "CONNECTED");
  EXPECT_TRUE(serves_traffic()) << "traffic goes through the core the service hosts";
  {
    // The inner block gives the lock back before fx.wait_for below asks for it again on this same
    // thread.
    LockedConnectionRecord locked = fx.lock->lock();
    ASSERT_TRUE(hosted_session(locked->process));
    EXPECT_FALSE(locked->tun_guard_armed || locked->traffic_blocked) << "no kill switch, nothing requested";
  }

  // The supervisor's heartbeats bring the service's lines and keep the
  // session alive.
  ConnectionSupervisor supervisor(&fx.events, fx.lock);
  supervisor.start();
  // The condition accepts any record, so this returns as soon as the lock can be had once.
  EXPECT_TRUE(fx.wait_for([](const ConnectionRecord&) { return true; }));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!has_log("[TUN] velmora-tun-service stand-in") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(has_log("[TUN] velmora-tun-service stand-in"));
  // Beats are counted from a baseline taken now, so earlier ones do not satisfy the check: with 3
  // seen so far, the loop waits for 5.
  auto beats_before = std::ranges::count(service.actions(), std::string("heartbeat"));
  deadline = std::chrono::steady_clock::now() + 10s;
  while (std::ranges::count(service.actions(), std::string("heartbeat")) < beats_before + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(std::ranges::count(service.actions(), std::string("heartbeat")), beats_before + 2);
  EXPECT_EQ(fx.lock->lock()->state, ConnectionState::kConnected);
  supervisor.stop();

  fx.interrupt->raise();
  Result<Json> stopped = disconnect_blocking(*fx.lock);
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_EQ((*stopped)["phase"], "IDLE");
  // The service still answers after the disconnect; only its core is gone.
  EXPECT_FALSE(status()->running);
  EXPECT_FALSE(serves_traffic());

  // uninstall() reads the view afresh, so this also shows that the disconnect published a view
  // with no running core; otherwise the task would refuse.
  Result<TunServiceStatus> removed = uninstall();
  ASSERT_TRUE(removed) << removed.error().describe();
  EXPECT_EQ(removed->message, "tun.tunServiceUninstalled");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(read_tun_service_status(*tools.tun_service, key_file()).message, "native.tunServiceNotInstalled");
}

TEST_F(TunModeE2E, SwitchesBetweenTunAndSystemUnderTheGuard) {
  ASSERT_TRUE(install());
  // Set before the connect, which arms the guard; the same connect without it leaves both flags
  // false in the test above.
  fx.lock->lock()->network.tun.kill_switch = true;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun));
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_TRUE(locked->tun_guard_armed && locked->traffic_blocked) << "the kill switch is armed";
  }

  // The service's list of actions only grows, so the switch's own part is cut out by position:
  // with 7 actions before, entries 0 to 6 are dropped. Heartbeats and status queries are dropped
  // too, as their number depends on timing.
  std::size_t before = service.actions().size();
  Status to_system = set_connection_mode_blocking(*fx.lock, &fx.events, ConnectionMode::kSystem, std::nullopt);
  ASSERT_TRUE(to_system) << to_system.error().describe();
  std::vector<std::string> actions = service.actions();
  actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase(actions, "heartbeat");
  std::erase(actions, "status");
  // protect_switch before anything is replaced, the service's core stopped,
  // and the block lifted only once our own core serves: nothing is started
  // in the service for the system proxy.
  // (The session's own end repeats its "stop".)
  actions.erase(std::unique(actions.begin(), actions.end()), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"protect_switch", "stop", "release"}));
  int local_pid = 0;
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_EQ(locked->mode, ConnectionMode::kSystem);
    EXPECT_EQ(locked->state, ConnectionState::kConnected);
    ASSERT_TRUE(locked->process);
    ASSERT_TRUE(locked->process->local_child()) << "the system proxy's core runs beside the client";
    // Kept to tell later whether this very process is still the one running.
    local_pid = locked->process->local_child()->pid();
    EXPECT_FALSE(locked->tun_guard_armed || locked->traffic_blocked || locked->switch_pending);
  }
  EXPECT_FALSE(status()->blocking);
  EXPECT_FALSE(status()->running) << "the service hosts nothing";
  // The user's own value was 0, so 1 can only come from the switch to the system proxy.
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyEnable), platform::number_value(1));
  EXPECT_TRUE(serves_traffic());
  // The supervisor leaves the switched connection alone: no restart.
  {
    ConnectionSupervisor supervisor(&fx.events, fx.lock, {std::chrono::milliseconds(50)});
    supervisor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    supervisor.stop();
  }
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_EQ(locked->state, ConnectionState::kConnected);
    ASSERT_TRUE(locked->process && locked->process->local_child());
    // A restarted core could be connected and serving as well; the unchanged pid is what shows
    // that nothing was restarted.
    EXPECT_EQ(locked->process->local_child()->pid(), local_pid);
  }

  Status to_tun = set_connection_mode_blocking(*fx.lock, &fx.events, ConnectionMode::kTun, std::nullopt);
  ASSERT_TRUE(to_tun) << to_tun.error().describe();
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_EQ(locked->mode, ConnectionMode::kTun);
    EXPECT_TRUE(locked->tun_guard_armed && locked->traffic_blocked) << "the kill switch holds again";
  }
  EXPECT_TRUE(status()->blocking && status()->protection_requested);
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyEnable), platform::number_value(0))
      << "the system proxy is given back once the TUN core runs";
  EXPECT_TRUE(serves_traffic());
}

// The service hosts the very same core program on the proxy port: the start
// and the connect of another client on this machine leave it serving.
TEST_F(TunModeE2E, AnotherClientsStartLeavesTheServicesCoreServing) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun));
  ASSERT_TRUE(serves_traffic());
  test::ConnectionFixture other;
  // The second fixture has its own record and data directory; only the port is shared, which makes
  // the two clients collide.
  other.lock->lock()->network.proxy_port = fx.proxy_port;
  // The other client's directory holds no record of this core, so it finds nothing of its own to
  // end.
  EXPECT_TRUE(end_leftover_core(*other.lock->lock()).empty());
  Result<Json> answer = connect_blocking(&other.events, *other.lock, ConnectionMode::kManual);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), message_with_values("native.proxyPortUnavailable", {{"port", Json(fx.proxy_port)}}));
  EXPECT_TRUE(serves_traffic()) << "the service's core was ended";
  Result<TunResponse> running = status();
  ASSERT_TRUE(running) << running.error().describe();
  EXPECT_TRUE(running->running);
}

// Ends the service's listening process behind the client's back and expects a failed state within
// a bounded time.
TEST_F(TunModeE2E, ServiceThatGoesAwayEndsTheConnectionInsteadOfHanging) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun));
  int listener = std::stoi(test::read_file(service.state_dir() / "serve.pid"));
  ASSERT_EQ(::kill(listener, SIGTERM), 0);

  ConnectionSupervisor supervisor(&fx.events, fx.lock);
  supervisor.start();
  // Heartbeats fail from now on; after 10 s without a reply the session
  // counts as failed and, the service being unreachable, its stop cannot be
  // confirmed either.
  EXPECT_TRUE(fx.wait_for([](const ConnectionRecord& c) { return c.state == ConnectionState::kFailed; }, 30s));
  supervisor.stop();
  // This local goes before the fixture does, so the lock is free again when the fixture's
  // destructor asks for it.
  LockedConnectionRecord locked = fx.lock->lock();
  EXPECT_NE(locked->message.text().find("native.tunStopUnconfirmed"), std::string::npos) << locked->message.text();
}

TEST_F(TunModeE2E, ServiceFaultsFailTheConnectWithTheirError) {
  ASSERT_TRUE(install());
  struct Case {
    const char* fault;
    std::string error;
  };
  const Case cases[] = {
      {"close_after_read", "native.tunServiceConnectionLost"},
      {"wrong_key", "native.tunAuthFailed"},
      {"wrong_aad", "native.tunAuthFailed"},
      {"length_27", "native.tunMessageLengthInvalid"},
      {"protocol_3", "native.tunServiceMismatch"},
      {"duplicate_member", "native.tunMessageInvalid"},
  };
  for (const Case& c : cases) {
    // The fault applies to "status" requests only, and that is enough to fail a connect.
    service.set_behaviour(Json{{"fault", c.fault}, {"fault_actions", {"status"}}});
    Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun);
    ASSERT_FALSE(answer) << c.fault;
    // The service's error comes wrapped: for "length_27" the text is native.coreSpawnFailed with
    // native.tunMessageLengthInvalid as its {error} value.
    EXPECT_EQ(answer.error().text(), message_with_values("native.coreSpawnFailed", {{"error", Json(c.error)}}))
        << c.fault;
    EXPECT_EQ(fx.lock->lock()->state, ConnectionState::kFailed);
  }
  // With the fault gone the same record connects, so six failed attempts in a row leave nothing
  // behind that blocks a later one.
  service.set_behaviour(Json::object());
  EXPECT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun));
}

// Takes the install through its failures in the order the task can meet them after the key is
// written, then through the refusals by lock and by connection.
TEST_F(TunModeE2E, InstallRefusalsAndFailedElevations) {
  elevator->set_mode(test::TestElevator::Mode::kDecline);
  EXPECT_EQ(install().error().text(), "native.tunServiceOperationIncomplete");
  EXPECT_TRUE(read_tun_credentials(key_file())) << "the key file is written before the elevated step";
  EXPECT_EQ(temp_dirs_left(), 0u);

  // Here the elevator itself returns an error, unlike the declined request above, so the message
  // carries the elevator's text.
  elevator->set_mode(test::TestElevator::Mode::kFail);
  EXPECT_EQ(install().error().text(),
            message_with_values("native.elevationFailed", {{"error", Json("Permission denied (os error 13)")}}));

  elevator->set_mode(test::TestElevator::Mode::kRun);
  service.set_behaviour(Json{{"serve_after_install", false}});
  // Three polls of 200 ms fit into this wait, which keeps the expected timeout short.
  tools.start_wait = 600ms;
  EXPECT_EQ(install().error().text(), "native.tunServiceInstalledNotStarted");

  service.set_behaviour(Json::object());
  tools.start_wait = 10s;
  // The first, declined install wrote this key and the later attempts found it valid, so the
  // repair below must leave it unchanged.
  TunKey kept = read_tun_credentials(key_file()).value();
  ASSERT_TRUE(install());
  EXPECT_EQ(read_tun_credentials(key_file()).value(), kept) << "a valid key survives a repair";

  {
    // Stands for a connect under way: the lock is held in this same process and still turns both
    // tasks away. Nothing is connected yet, so the refusals can only come from the lock.
    Result<TunOperationLock> connect_in_progress = lock_tun_service();
    ASSERT_TRUE(connect_in_progress);
    EXPECT_EQ(install().error().text(), "native.tunInstallInProgress");
    EXPECT_EQ(uninstall().error().text(), "tun.busy");
  }
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kTun));
  // The finished connect no longer holds the operation lock; both tasks get past it and are
  // refused by what the view says about the running core.
  EXPECT_EQ(install().error().text(), "native.disconnectToInstallTun");
  EXPECT_EQ(uninstall().error().text(), "native.disconnectToUninstallTun");
}

}  // namespace
}  // namespace qm
