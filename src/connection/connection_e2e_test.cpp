// The connection lifecycle against the real stand-in core and the
// file-backed Internet Settings store: connect, serve, supervise, restart,
// cancel and disconnect.

#include <signal.h>

#include <future>

#include "base/messages.h"
#include "connection/connection.h"
#include "connection/core_process.h"
#include "connection/node_answer.h"
#include "connection/node_selection.h"
#include "connection/profile_commands.h"
#include "connection/supervisor.h"
#include "connection/system_proxy.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_kde.h"
#include "testing/connection_fixture.h"
#include "testing/programs.h"
#include "testing/standin_core.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::ConnectionFixture;

bool has_message(const ConnectionRecord& record, std::string_view needle) {
  for (const std::string& line : record.logs->lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string phase_of(const Json& snapshot) { return snapshot.value("phase", ""); }

// A core a test starts beside the client; ended and reaped whatever the
// test's outcome.
struct SideCore {
  TaskGroup readers;
  std::optional<CoreProcess> slot;
  ~SideCore() {
    if (!slot || !slot->local_child()) return;
    (void)slot->local_child()->kill();
    (void)slot->local_child()->wait();
  }
};

// Starts `exe` with a profile serving `port` and waits until it listens.
void start_side_core(SideCore& side, const std::filesystem::path& exe, const std::filesystem::path& profile,
                     std::uint16_t port) {
  auto access = reserve_controller_endpoint();
  test::write_file(profile, dump_json(test::standin_config(port, *access)));
  auto started = spawn_local_core({exe, profile, std::nullopt}, std::make_shared<LogBuffer>(), side.readers);
  ASSERT_TRUE(started) << started.error().describe();
  side.slot.emplace(std::move(*started));
  ASSERT_TRUE(wait_core_port({"127.0.0.1", port}, 10s, side.slot, std::stop_token()));
}

// What a run killed while its core ran leaves behind beside that core: its
// record of the core it started.
void recorded_by_an_earlier_run(const test::ConnectionFixture& fx, const SideCore& side,
                                const std::filesystem::path& profile) {
  std::optional<OwnCoreRecord> record = own_core_record_of(side.slot->local_child()->pid(), profile);
  ASSERT_TRUE(record);
  ASSERT_TRUE(write_own_core_record(fx.dir / kOwnCoreRecordFile, *record));
}

TEST(ConnectionE2E, SystemConnectServesThenDisconnectRestoresUsersValues) {
  ConnectionFixture fx;
  Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(phase_of(*answer), "CONNECTED");
  EXPECT_EQ((*answer)["message"], message_with_values("native.proxyStarted", {{"address", Json("127.0.0.1")},
                                                                              {"port", Json(fx.proxy_port)}}));

  // Progress and state events, in the order the front end sees them; the
  // last one carries the answer's state to pages that did not ask.
  auto event_order = [&fx] {
    std::vector<std::string> order;
    for (const auto& [name, payload] : fx.events_seen()) {
      order.push_back(name == "connection://progress" ? payload.value("stage", "?") : name + " " + phase_of(payload));
    }
    return order;
  };
  EXPECT_EQ(event_order(), (std::vector<std::string>{"connection://state PREPARING", "startup.preparing",
                                                     "startup.starting", "connection://state CONNECTING",
                                                     "startup.verifying", "startup.applying",
                                                     "connection://state CONNECTED"}));

  // Traffic goes through the core to a loopback server.
  test::OneShotHttpServer server;
  std::string response =
      test::get_through_proxy(fx.proxy_port, "http://127.0.0.1:" + std::to_string(server.port) + "/probe");
  EXPECT_NE(response.find("hello through"), std::string::npos) << response;

  // The desktop points at our port; the intent says connected.
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer),
            platform::text_value(own_proxy_server(fx.proxy_port)));
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyEnable), platform::number_value(1));
  EXPECT_EQ(test::read_file(fx.dir / "connection-intent.json"), "true");
  int pid = fx.core_pid();
  ASSERT_GT(pid, 0);

  fx.interrupt->raise();
  Result<Json> stopped = disconnect_blocking(&fx.events, *fx.lock);
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_EQ(phase_of(*stopped), "IDLE");
  EXPECT_EQ((*stopped)["message"], "status.disconnected");
  EXPECT_EQ(event_order().back(), "connection://state IDLE");
  for (const auto& [name, value] : test::users_proxy_values()) {
    EXPECT_EQ(test::read_value(*fx.settings, name), value) << name;
  }
  EXPECT_EQ(test::read_file(fx.dir / "connection-intent.json"), "false");
  EXPECT_FALSE(fx.interrupt->raised());
  EXPECT_NE(::kill(pid, 0), 0) << "the core must be gone";
}

// A start after a power loss puts the user's values back from the backup
// alone: it is on the disk before the first change of the store begins. The
// files only this run or a relaunch after a crash read are not flushed on
// the way (the core's configuration is flushed beside its start).
TEST(ConnectionE2E, TheBackupIsOnTheDiskBeforeTheSystemProxyChanges) {
  ConnectionFixture fx;
  // The backup's flush outlasts the core's start, as under a busy disk.
  fx.writes.slow_down(fx.dir / "proxy-backup.json", 500ms);
  std::size_t set_up = fx.writes.writes().size();
  Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem);
  ASSERT_TRUE(answer) << answer.error().describe();
  std::vector<test::RecordingFileWriter::Write> writes = fx.writes.writes();
  writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(set_up));
  auto first_of = [&](const char* name) -> const test::RecordingFileWriter::Write* {
    for (const auto& write : writes) {
      if (write.path == fx.dir / name) return &write;
    }
    ADD_FAILURE() << name << " was not written";
    return nullptr;
  };
  const auto* backup = first_of("proxy-backup.json");
  const auto* store = first_of("internet-settings.json");
  ASSERT_TRUE(backup && store);
  EXPECT_EQ(backup->flush, WriteFlush::kDurable);
  EXPECT_LT(backup->finished, store->began) << "the store changed before the backup was on the disk";
  EXPECT_EQ(store->flush, WriteFlush::kDurable) << "the desktop's own store keeps its flush";
  for (const char* name : {"config.json", "connection-intent.json"}) {
    const auto* write = first_of(name);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->flush, WriteFlush::kReplaceOnly) << name;
  }
}

TEST(ConnectionE2E, KilledCoreIsNoticedAndRestarted) {
  ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  ConnectionSupervisor supervisor(&fx.events, fx.lock);
  supervisor.start();
  int first = fx.core_pid();
  ASSERT_GT(first, 0);

  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // How soon a round notices is the supervisor's own test, with its clock;
  // here the deadlines only leave a loaded machine room.
  ASSERT_TRUE(fx.wait_for([](const ConnectionRecord& c) { return c.state == ConnectionState::kReconnecting; }, 30s));
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_TRUE(has_message(*locked, message_with_values("log.coreExited", {{"status", Json(exit_signal_message(9))}})));
    EXPECT_EQ(locked->message.text(), message_with_values("recovery.coreScheduled", {{"attempt", Json(1)},
                                                                            {"error", Json(exit_signal_message(9))},
                                                                            {"seconds", Json(1)}}));
    // The desktop was given back while no core serves.
    EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer),
              test::users_proxy_values()[1].second);
  }

  ASSERT_TRUE(fx.wait_for([](const ConnectionRecord& c) { return c.state == ConnectionState::kConnected; }, 60s));
  // The first attempt waits its scheduled second; it can never come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 1s);
  int second = fx.core_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer),
            platform::text_value(own_proxy_server(fx.proxy_port)));
  EXPECT_TRUE(fx.wait_for_event("connection://state", [](const Json& p) { return phase_of(p) == "RECONNECTING"; }));
  supervisor.stop();
}

// Every page shows the connection's age and the node in use from the
// snapshot, whenever it was opened: the age counts from the connect and
// outlives an automatic restart, without the time no core served; a node
// switch is recorded and sent to all.
TEST(ConnectionE2E, SnapshotCarriesTheConnectionsAgeAndTheNodeInUse) {
  ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  auto connected = std::chrono::steady_clock::now();
  auto snapshot = [&fx] { return Json(connection_snapshot(*fx.lock->lock())); };
  EXPECT_EQ(snapshot()["selections"], (Json{{"select", "direct"}})) << "the profile's first member";

  ControllerClient client;
  std::shared_ptr<PublishedConnection> view = fx.lock->lock()->published;
  ASSERT_TRUE(switch_node(*view, client, "n1", "select", fx.lock.get(), &fx.events));
  EXPECT_EQ(snapshot()["selections"], (Json{{"select", "n1"}}));
  ASSERT_FALSE(fx.events_seen().empty());
  EXPECT_EQ(fx.events_seen().back().first, "connection://state");
  EXPECT_EQ(fx.events_seen().back().second["selections"], (Json{{"select", "n1"}}));

  ConnectionSupervisor supervisor(&fx.events, fx.lock);
  supervisor.start();
  auto before_kill = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
  ASSERT_EQ(::kill(fx.core_pid(), SIGKILL), 0);
  ASSERT_TRUE(fx.wait_for([](const ConnectionRecord& c) { return c.state == ConnectionState::kReconnecting; }, 30s));
  Json waiting = snapshot();
  EXPECT_EQ(waiting["restart"], (Json{{"attempt", 1}, {"limit", 5}})) << "every page says the restart";
  ASSERT_TRUE(fx.wait_for([](const ConnectionRecord& c) { return c.state == ConnectionState::kConnected; }, 60s));
  supervisor.stop();
  Json restarted = snapshot();
  auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
  ASSERT_TRUE(restarted["connectedMs"].is_number_unsigned()) << restarted.dump();
  EXPECT_TRUE(restarted["restart"].is_null()) << restarted.dump();
  std::uint64_t age = restarted["connectedMs"].get<std::uint64_t>();
  EXPECT_GE(age, static_cast<std::uint64_t>(before_kill.count())) << "the age counts from the connect, not from the restart";
  // The restart waited its second: no core served then.
  EXPECT_LE(age + 1000, static_cast<std::uint64_t>(lived.count())) << "the time without a core is no time connected";
  EXPECT_EQ(restarted["selections"], (Json{{"select", "direct"}})) << "a new core runs its profile's choice";

  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock));
  EXPECT_TRUE(snapshot()["connectedMs"].is_null());
  EXPECT_EQ(snapshot()["selections"], Json::object());
}

// A core that serves while nothing answers through its node (here: the
// check pages sit on a closed loopback port) connects, and every page is
// told the node is not answering until a check through it gets an answer;
// an answer about a core since replaced, or a switch to another node, never
// leaves the old verdict standing.
TEST(ConnectionE2E, ANodeThatCarriesNothingIsShownAsNotAnsweringUntilItAnswers) {
  ConnectionFixture fx;
  auto closed = platform::pick_free_loopback_port();
  ASSERT_TRUE(closed);
  for (std::string& url : fx.lock->lock()->deps.endpoints.egress_check_urls) {
    url = "http://127.0.0.1:" + std::to_string(*closed) + "/generate_204";
  }
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  auto snapshot = [&fx] { return Json(connection_snapshot(*fx.lock->lock())); };
  EXPECT_EQ(phase_of(snapshot()), "CONNECTED");
  EXPECT_EQ(snapshot()["nodeUnanswered"], true) << "the egress check got no answer through the node";
  std::optional<ControllerAccess> live = fx.lock->lock()->controller;
  ASSERT_TRUE(live);

  ControllerAccess stale = *live;
  stale.secret = std::string(64, '0');
  report_node_answer(*fx.lock, &fx.events, stale, true);
  EXPECT_EQ(snapshot()["nodeUnanswered"], true) << "an answer about another core";

  report_node_answer(*fx.lock, &fx.events, *live, true);
  EXPECT_EQ(snapshot()["nodeUnanswered"], false);
  ASSERT_FALSE(fx.events_seen().empty());
  EXPECT_EQ(fx.events_seen().back().first, "connection://state");
  EXPECT_EQ(fx.events_seen().back().second["nodeUnanswered"], false) << "every page is told";
  EXPECT_EQ(std::shared_ptr<PublishedConnection>(fx.lock->lock()->published)->read()->node_unanswered, false);

  report_node_answer(*fx.lock, &fx.events, *live, false);
  EXPECT_EQ(fx.events_seen().back().second["nodeUnanswered"], true);
  ControllerClient client;
  std::shared_ptr<PublishedConnection> view = fx.lock->lock()->published;
  ASSERT_TRUE(switch_node(*view, client, "n1", "select", fx.lock.get(), &fx.events));
  EXPECT_EQ(snapshot()["nodeUnanswered"], false) << "another node, not yet asked";

  report_node_answer(*fx.lock, &fx.events, *live, false);
  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock));
  EXPECT_EQ(snapshot()["nodeUnanswered"], false) << "no node runs";
}

// A profile whose own rule sends the catch-all to a url-test group: every
// page is told that group, and the member the core's controller says it
// uses, which the supervisor follows; a node switch of "select" changes
// neither.
TEST(ConnectionE2E, SnapshotNamesTheGroupThatCarriesTheCatchAll) {
  ConnectionFixture fx;
  auto access = reserve_controller_endpoint();
  ASSERT_TRUE(access);
  Json config = test::standin_config(fx.proxy_port, *access);
  config["outbounds"] = Json::parse(R"([
    {"type":"direct","tag":"n1"},{"type":"direct","tag":"n2"},{"type":"direct","tag":"n3"},
    {"type":"clash-url-test","tag":"Auto","outbounds":["n3","n1","n2"],"interval":"300s","lazy":true},
    {"type":"direct","tag":"direct"},
    {"type":"selector","tag":"select","outbounds":["n1","n2","n3"],"default":"n1"}])");
  config["route"] = Json::parse(R"({"rules":[{"inbound":["quenmoor-app-block"],"process_path_regex":["^$"],"action":"reject"},
                                             {"outbound":"Auto"}],"final":"select"})");
  test::write_file(fx.dir / "config.json", dump_json(config));
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  auto snapshot = [&fx] { return Json(connection_snapshot(*fx.lock->lock())); };
  EXPECT_EQ(snapshot()["carrier"], "Auto");
  EXPECT_EQ(snapshot()["groups"], (Json{{"Auto", "n3"}, {"select", "n1"}})) << "the connect's answer names the members";

  ConnectionSupervisor supervisor(&fx.events, fx.lock);
  supervisor.start();

  ControllerClient client;
  std::shared_ptr<PublishedConnection> view = fx.lock->lock()->published;
  ASSERT_TRUE(switch_node(*view, client, "n2", "select", fx.lock.get(), &fx.events));
  Json switched = snapshot();
  EXPECT_EQ(switched["carrier"], "Auto") << "the pick reaches no rule";
  EXPECT_EQ(switched["groups"], (Json{{"Auto", "n3"}, {"select", "n2"}}));

  // A change made past the client (another dashboard on the controller)
  // reaches every page with the supervisor's next read.
  ControllerClient::Request put{"PUT", "/proxies/select", R"({"name":"n3"})", false};
  Result<ControllerAnswer> answer = client.send(*view->read()->controller, put);
  ASSERT_TRUE(answer && answer->status == 204);
  EXPECT_TRUE(fx.wait_for_event("connection://state", [](const Json& p) { return p["groups"].value("select", "") == "n3"; }));
  supervisor.stop();

  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock));
  EXPECT_TRUE(snapshot()["carrier"].is_null());
  EXPECT_EQ(snapshot()["groups"], Json::object());
  // Before the next connect every page names what it will use, and the
  // member the group used last.
  Json idle = snapshot();
  EXPECT_EQ(idle["storedProfile"]["carrier"], "Auto") << idle.dump();
  ASSERT_TRUE(idle["lastGroups"].is_object()) << idle.dump();
  EXPECT_EQ(idle["lastGroups"]["members"].value("Auto", ""), "n3") << idle.dump();
}

TEST(ConnectionE2E, CrashWithoutAutoReconnectEndsFailed) {
  ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  {
    LockedConnectionRecord locked = fx.lock->lock();
    locked->auto_reconnect = false;
  }
  ASSERT_EQ(::kill(fx.core_pid(), SIGKILL), 0);
  // Rounds driven by hand until the exit is seen (the kill lands at once,
  // the reaping may take a moment).
  ConnectionSupervisor supervisor(&fx.events, fx.lock);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    supervisor.run_round();
  } while (!fx.wait_for([](const ConnectionRecord& c) { return c.state != ConnectionState::kConnected; }, 20ms) &&
           std::chrono::steady_clock::now() < deadline);
  LockedConnectionRecord locked = fx.lock->lock();
  EXPECT_EQ(locked->state, ConnectionState::kFailed);
  EXPECT_EQ(locked->message.text(), message_with_values("native.coreCrashed", {{"status", Json(exit_signal_message(9))}}));
  EXPECT_FALSE(locked->process);
  EXPECT_FALSE(locked->restart.deadline);
  EXPECT_EQ(test::read_file(fx.dir / "connection-intent.json"), "false");
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer), test::users_proxy_values()[1].second);
}

TEST(ConnectionE2E, DisconnectDuringPortWaitCancelsAtOnce) {
  ConnectionFixture fx(Json{{"run", {{"start_delay_ms", 20000}}}});
  std::uint64_t set_up_writes = fx.writes.writes().back().finished + 1;
  auto connecting = std::async(std::launch::async, [&] { return connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem); });
  ASSERT_TRUE(fx.wait_for_event("connection://state", [](const Json& p) { return phase_of(p) == "CONNECTING"; }));

  auto asked = std::chrono::steady_clock::now();
  fx.interrupt->raise();
  Result<Json> stopped = disconnect_blocking(*fx.lock);
  ASSERT_EQ(connecting.wait_for(15s), std::future_status::ready);
  Result<Json> connect_answer = connecting.get();
  // The core would take 20 s to open its port; the bound only tells a
  // cancelled wait from a finished one, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  ASSERT_FALSE(connect_answer);
  EXPECT_EQ(connect_answer.error().text(), "native.connectCancelled");
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_EQ(phase_of(*stopped), "IDLE");
  EXPECT_EQ((*stopped)["message"], "status.disconnected");
  for (const auto& [name, value] : test::users_proxy_values()) {
    EXPECT_EQ(test::read_value(*fx.settings, name), value) << name;
  }
  // The backup written while the core started is gone with the connect that
  // never changed the store, and nothing was put back.
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "proxy-backup.json"));
  for (const auto& write : fx.writes.writes()) {
    EXPECT_FALSE(write.path == fx.dir / "internet-settings.json" && write.began >= set_up_writes) << "store rewritten";
  }
  LockedConnectionRecord locked = fx.lock->lock();
  EXPECT_FALSE(locked->process);
}

TEST(ConnectionE2E, StrangerOnTheProxyPortIsLeftAlone) {
  ConnectionFixture fx;
  // Another program serves the port: the same bytes as our core, but not our
  // core's file, so it is a stranger and must not be ended.
  std::filesystem::copy_file(test::core_path(), fx.dir / "other-proxy");
  std::filesystem::permissions(fx.dir / "other-proxy", std::filesystem::perms::owner_all);
  SideCore other;
  ASSERT_NO_FATAL_FAILURE(start_side_core(other, fx.dir / "other-proxy", fx.dir / "other.json", fx.proxy_port));

  Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), message_with_values("native.proxyPortUnavailable", {{"port", Json(fx.proxy_port)}}));
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_EQ(locked->state, ConnectionState::kFailed);
    EXPECT_EQ(locked->mode, ConnectionMode::kSystem);  // the mode before the failed connect
    EXPECT_FALSE(locked->process);
  }
  Result<std::optional<platform::ExitStatus>> still_running = other.slot->local_child()->try_wait();
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(*still_running) << "the other program was ended";
}

TEST(ConnectionE2E, LeftoverCoreOfOursIsReclaimed) {
  ConnectionFixture fx;
  // A core of ours that an earlier run left behind, serving our port.
  SideCore leftover;
  ASSERT_NO_FATAL_FAILURE(start_side_core(leftover, test::core_path(), fx.dir / "leftover.json", fx.proxy_port));
  ASSERT_NO_FATAL_FAILURE(recorded_by_an_earlier_run(fx, leftover, fx.dir / "leftover.json"));

  Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(phase_of(*answer), "CONNECTED");
  Result<platform::ExitStatus> ended = leftover.slot->local_child()->wait();
  ASSERT_TRUE(ended);
  LockedConnectionRecord locked = fx.lock->lock();
  EXPECT_TRUE(has_message(*locked, message_with_values("log.proxyPortReclaimed", {{"port", Json(fx.proxy_port)}})));
  // Manual mode leaves the desktop's values alone.
  EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer), test::users_proxy_values()[1].second);
}

// A killed run's core keeps serving the port (on every address with "allow
// LAN"): the next start ends it before anybody connects, and leaves a
// stranger on the port alone.
TEST(ConnectionE2E, StartUpEndsALeftoverCoreOfOursOnly) {
  ConnectionFixture fx;
  SideCore leftover;
  ASSERT_NO_FATAL_FAILURE(start_side_core(leftover, test::core_path(), fx.dir / "leftover.json", fx.proxy_port));
  ASSERT_NO_FATAL_FAILURE(recorded_by_an_earlier_run(fx, leftover, fx.dir / "leftover.json"));
  std::vector<int> ended = end_leftover_core(*fx.lock->lock());
  EXPECT_EQ(ended.size(), 1u);
  Result<platform::ExitStatus> status = leftover.slot->local_child()->wait();
  ASSERT_TRUE(status);
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_TRUE(has_message(*locked, message_with_values("log.proxyPortReclaimed", {{"port", Json(fx.proxy_port)}})));
    EXPECT_EQ(locked->state, ConnectionState::kIdle);
  }

  std::filesystem::copy_file(test::core_path(), fx.dir / "other-proxy");
  std::filesystem::permissions(fx.dir / "other-proxy", std::filesystem::perms::owner_all);
  SideCore other;
  ASSERT_NO_FATAL_FAILURE(start_side_core(other, fx.dir / "other-proxy", fx.dir / "other.json", fx.proxy_port));
  EXPECT_TRUE(end_leftover_core(*fx.lock->lock()).empty());
  Result<std::optional<platform::ExitStatus>> still_running = other.slot->local_child()->try_wait();
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(*still_running) << "the other program was ended";
}

// Running our own core file is no proof: only the core our record names,
// still running the configuration in our data folder, is ever ended. The
// core of another client (another data folder), a process that got the
// recorded id later, and one whose command line is not the recorded one
// all keep the port.
TEST(ConnectionE2E, OnlyTheCoreOurRecordNamesIsReclaimed) {
  ConnectionFixture fx;
  test::TempDir elsewhere;
  SideCore other;
  ASSERT_NO_FATAL_FAILURE(start_side_core(other, test::core_path(), elsewhere.path() / "config.json", fx.proxy_port));
  const int pid = other.slot->local_child()->pid();
  std::optional<OwnCoreRecord> its_own = own_core_record_of(pid, elsewhere.path() / "config.json");
  ASSERT_TRUE(its_own);
  struct Case {
    const char* what;
    std::optional<OwnCoreRecord> record;
  };
  const Case cases[] = {
      {"no record", std::nullopt},
      {"a record of a configuration in another folder", its_own},
      {"a record of an earlier process with that id", OwnCoreRecord{pid, its_own->started + "1", its_own->profile}},
      {"a record of our configuration", OwnCoreRecord{pid, its_own->started, fx.dir / "config.json"}},
  };
  const std::filesystem::path record_file = fx.dir / kOwnCoreRecordFile;
  for (const Case& c : cases) {
    std::filesystem::remove(record_file);
    if (c.record) {
      ASSERT_TRUE(write_own_core_record(record_file, *c.record)) << c.what;
    }
    EXPECT_TRUE(end_leftover_core(*fx.lock->lock()).empty()) << c.what;
    Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().text(), message_with_values("native.proxyPortUnavailable", {{"port", Json(fx.proxy_port)}}))
        << c.what;
    Result<std::optional<platform::ExitStatus>> still_running = other.slot->local_child()->try_wait();
    ASSERT_TRUE(still_running);
    ASSERT_FALSE(*still_running) << c.what << ": the other client's core was ended";
  }
}

// A connect records the core it starts: when the run is gone without
// stopping it, the next start finds that core by the record and ends it.
TEST(ConnectionE2E, TheRecordOfAConnectsCoreOutlivesTheRun) {
  ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual));
  LockedConnectionRecord locked = fx.lock->lock();
  const int pid = locked->process->local_child()->pid();
  std::optional<OwnCoreRecord> record = read_own_core_record(fx.dir / kOwnCoreRecordFile);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->profile, fx.dir / "config.json");
  // As after a killed run: the core serves on, nobody holds it.
  locked->process.reset();
  locked->state = ConnectionState::kIdle;
  EXPECT_EQ(end_leftover_core(*locked), std::vector<int>{pid});
  EXPECT_TRUE(platform::port_is_bindable(fx.proxy_port, "127.0.0.1"));
}

TEST(ConnectionE2E, CrashedRunsProxyIsRestoredByTheNextStart) {
  test::TempDir keep;
  std::filesystem::path backup;
  std::shared_ptr<platform::InternetSettingsFile> settings;
  {
    ConnectionFixture fx;
    ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
    EXPECT_EQ(test::read_value(*fx.settings, platform::kProxyServer),
              platform::text_value(own_proxy_server(fx.proxy_port)));
    // The run dies: its record is gone without a disconnect. Only the files
    // stay, as they would after a crash.
    std::filesystem::copy(fx.dir / "proxy-backup.json", keep / "proxy-backup.json");
    std::filesystem::copy(fx.dir / "internet-settings.json", keep / "internet-settings.json");
    LockedConnectionRecord locked = fx.lock->lock();
    (void)take_and_stop_core(*locked);
    locked->state = ConnectionState::kIdle;
    locked->proxy_backup_path.reset();  // the fixture's own clean-up must not restore
  }
  // The next start: a fresh record, the same data directory, set-up's restore.
  settings = std::make_shared<platform::InternetSettingsFile>(keep / "internet-settings.json", atomic_write_file);
  ConnectionDeps deps;
  deps.internet_settings = settings;
  std::shared_ptr<ConnectionRecordLock> next = make_connection_record(std::move(deps));
  {
    LockedConnectionRecord locked = next->lock();
    locked->proxy_backup_path = keep / "proxy-backup.json";
    ASSERT_TRUE(restore_system_proxy(*locked));
  }
  for (const auto& [name, value] : test::users_proxy_values()) {
    EXPECT_EQ(test::read_value(*settings, name), value) << name;
  }
}

TEST(ConnectionE2E, SystemModeWithoutADesktopStoreStartsNothingAndWritesNothing) {
  ConnectionFixture fx;
  fx.lock->lock()->deps.internet_settings = nullptr;
  const std::string before = test::read_file(fx.dir / "internet-settings.json");
  Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "native.desktopNeedsManualProxy");
  EXPECT_EQ(fx.core_pid(), -1) << "no core was started";
  {
    LockedConnectionRecord locked = fx.lock->lock();
    EXPECT_EQ(locked->state, ConnectionState::kIdle);
    EXPECT_EQ(locked->message.text(), "native.desktopNeedsManualProxy") << "a reload shows it too";
  }
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "proxy-backup.json"));
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "connection-intent.json"));
  EXPECT_EQ(test::read_file(fx.dir / "internet-settings.json"), before);
  ASSERT_FALSE(fx.events_seen().empty());
  EXPECT_EQ(fx.events_seen().back().second["message"], "native.desktopNeedsManualProxy");

  // Manual mode needs no store.
  Result<Json> manual = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual);
  ASSERT_TRUE(manual) << manual.error().describe();
  EXPECT_EQ(phase_of(*manual), "CONNECTED");
}

// KDE Plasma's kioslaverc as the desktop store, through connect and
// disconnect with the stand-in core: the file comes back byte for byte.
TEST(ConnectionE2E, KdeProxySettingsAreSetOnConnectAndPutBackExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no kioslaverc
    std::string error;                // the connect's, when it must fail
  };
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"no proxy", "[Proxy Settings]\nNoProxyFor=\nProxyType=0\nReversedException=false\nhttpProxy=\n"
                   "httpsProxy=\nsocksProxy=\n", ""},
      {"other groups and comments",
       "# written by hand\n[Cache]\nMaxCacheSize = 5120\n\n[Proxy Settings]\nAuthMode=0\nProxyType=3\r\n\n"
       "; odd\n[UserAgent]\nSendUserAgent=true", ""},
      {"someone else's proxy",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://10.9.8.7 3128\nhttpsProxy=http://10.9.8.7 3128\n",
       R"({"key":"native.otherProxyInUse","values":{"detail":"10.9.8.7:3128"}})"},
      {"an immutable key", "[Proxy Settings]\nProxyType[$i]=0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionFixture fx;
    const std::filesystem::path kioslaverc = fx.dir / "config" / "kioslaverc";
    std::filesystem::create_directories(kioslaverc.parent_path());
    if (c.file) test::write_file(kioslaverc, *c.file);
    auto kde = platform::open_kde_internet_settings({kioslaverc, {fx.dir / "xdg" / "kioslaverc"}}, atomic_write_file,
                                                    [] {});
    fx.lock->lock()->deps.internet_settings = kde;
    auto file_now = [&]() -> std::optional<std::string> {
      if (!std::filesystem::exists(kioslaverc)) return std::nullopt;
      return test::read_file(kioslaverc);
    };

    Result<Json> answer = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem);
    bool locked = c.file && c.file->find("[$i]") != std::string::npos;
    if (!c.error.empty() || locked) {
      ASSERT_FALSE(answer);
      if (locked) {
        EXPECT_EQ(answer.error().key, "native.desktopProxyLocked") << answer.error().text();
      } else {
        EXPECT_EQ(answer.error().text(), c.error);
      }
      EXPECT_EQ(fx.core_pid(), -1);
      EXPECT_EQ(file_now(), c.file) << "the user's file is untouched";
      EXPECT_FALSE(std::filesystem::exists(fx.dir / "proxy-backup.json"));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().describe();
    std::string set = file_now().value_or("");
    std::string own = "http://127.0.0.1 " + std::to_string(fx.proxy_port);
    EXPECT_NE(set.find("ProxyType=1\n"), std::string::npos) << set;
    EXPECT_NE(set.find("httpProxy=" + own + "\n"), std::string::npos) << set;
    EXPECT_NE(set.find("httpsProxy=" + own + "\n"), std::string::npos) << set;
    EXPECT_NE(set.find("socksProxy=socks://127.0.0.1 " + std::to_string(fx.proxy_port)), std::string::npos) << set;
    EXPECT_NE(set.find("NoProxyFor=<local>,localhost,127.0.0.1"), std::string::npos) << set;

    Result<Json> stopped = disconnect_blocking(&fx.events, *fx.lock);
    ASSERT_TRUE(stopped) << stopped.error().describe();
    EXPECT_EQ(file_now(), c.file);
    EXPECT_FALSE(std::filesystem::exists(fx.dir / "proxy-backup.json"));
  }
}

// The profile is validated as it is saved: a connect starts from what the
// save validated while the file is the one it wrote, and a file changed
// behind the client's back is validated again, and refused when it must not
// run.
TEST(ConnectionE2E, AConnectStartsFromTheSavedProfileAndRefusesAFileChangedBehindItsBack) {
  ConnectionFixture fx;
  Json stored = *parse_json_strict(test::read_file(fx.dir / "config.json"));
  ASSERT_TRUE(store_profile(*fx.lock, fx.dir.path(), dump_json(stored), ProfileStore::kSave));
  {
    // What the save validated, as the record keeps it: only a connect that
    // starts from there, not from the file, runs this node.
    LockedConnectionRecord locked = fx.lock->lock();
    ASSERT_TRUE(locked->validated_profile);
    Json kept = *parse_json_strict(*locked->validated_profile->text);
    kept["outbounds"].push_back(Json{{"tag", "kept-only"}, {"type", "direct"}});
    locked->validated_profile->text = std::make_shared<const std::string>(dump_json(kept));
  }
  Result<Json> connected = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual);
  ASSERT_TRUE(connected) << connected.error().describe();
  EXPECT_NE(test::read_file(fx.dir / "config.json").find("kept-only"), std::string::npos);
  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock));

  Json forbidden = stored;
  forbidden["ntp"] = Json{{"enabled", true}, {"write_to_system", true}};
  ASSERT_TRUE(atomic_write_file(fx.dir / "config.json", dump_json(forbidden)));
  Result<Json> refused = connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"({"key":"native.configForbiddenSystemChange","values":{"option":"write_to_system"}})");
  EXPECT_EQ(fx.core_pid(), -1) << "a core was started";
  EXPECT_EQ(fx.lock->lock()->state, ConnectionState::kFailed);
}

TEST(ConnectionE2E, ModeArgumentIsExact) {
  for (std::string_view mode : {"TUN", "", "System", " manual", "tun\n"}) EXPECT_FALSE(parse_connection_mode(mode)) << mode;
  for (std::string_view mode : {"tun", "system", "manual"}) {
    std::optional<ConnectionMode> parsed = parse_connection_mode(mode);
    ASSERT_TRUE(parsed) << mode;
    EXPECT_EQ(contract_name(*parsed), mode);
  }
}

}  // namespace
}  // namespace qm
