// The built client under load a hostile or merely busy page can make: state
// polls during a connect, slow downloads; and its open file limit. Driven
// through its loopback bridge.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "connection/controller.h"
#include "platform/atomic_file.h"
#include "platform/tcp.h"
#include "settings/network_settings.h"
#include "test_server.h"
#include "testing/connection_fixture.h"
#include "testing/headless_client.h"
#include "testing/programs.h"
#include "testing/standin_core.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The folders of one client run: data with the network settings (a free
// proxy port), a private runtime folder, and the intent file's place taken
// so that no watchdog starts (its relaunches would outlive the test).
struct ClientRoot {
  ClientRoot() {
    fs::create_directories(data / "connection-intent.json" / "occupied");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    network.proxy_port = *platform::pick_free_loopback_port();
    EXPECT_TRUE(atomic_write_file(data / "network-settings.json", network_settings_text(network)));
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"QUENMOOR_DATA_DIR", data.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {platform::kProxySettingsFileVariable, (root / "internet-settings.json").string()}};
  }

  test::TempDir root;
  fs::path data = root / "data";
  fs::path runtime = root / "run";
  NetworkSettings network;
};

// Saves a profile the stand-in core serves on the root's proxy port.
// Saving only tries the record's lock: while a supervisor round holds it
// the answer is "busy", and the page tries again.
bool save_standin_profile(test::BridgeClient& bridge, const ClientRoot& root, int& id) {
  auto access = reserve_controller_endpoint();
  std::string profile = dump_json(test::standin_config(root.network.proxy_port, *access));
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    Json saved = bridge.call(++id, "save_profile", {{"config", profile}});
    if (saved.value("error", "") != "native.connectionBusy") return saved.value("ok", false);
  }
  return false;
}

std::string phase_of(const Json& frame) {
  const Json& payload = frame.at("payload");
  return payload.is_object() ? payload.value("phase", "") : "";
}

TEST(ClientRuntimeE2E, StatePollsDuringAConnectDoNotHoldBackTheDisconnect) {
  ClientRoot root;
  fs::path behaviour = root.root / "behaviour.json";
  ASSERT_TRUE(atomic_write_file(behaviour, R"({"run":{"never_listen":true}})"));
  std::vector<std::pair<std::string, std::string>> env = root.env();
  env.emplace_back(test::kBehaviourVar, behaviour.string());
  test::HeadlessClient client(env, root.root / "client.log");
  ASSERT_TRUE(client.wait_bridge(20s)) << client.output();
  test::BridgeClient bridge(client);
  ASSERT_TRUE(bridge.ok());
  int id = 0;
  ASSERT_TRUE(save_standin_profile(bridge, root, id));
  ASSERT_EQ(bridge.call(++id, "plugin:event|listen", {{"event", "connection://state"}})["ok"], true);

  // The core starts and never opens its port: the connect waits for it.
  const int connect = 1000;
  bridge.send({{"id", connect}, {"cmd", "connect"}, {"args", {{"mode", "manual"}}}});
  bool connecting = false;
  for (auto deadline = Clock::now() + 20s; !connecting && Clock::now() < deadline;) {
    std::optional<Json> frame = bridge.next(20s);
    ASSERT_TRUE(frame.has_value());
    ASSERT_FALSE(frame->contains("id") && (*frame)["id"] == connect) << frame->dump();
    connecting = frame->value("event", "") == "connection://state" && phase_of(*frame) == "CONNECTING";
  }
  ASSERT_TRUE(connecting);

  std::set<int> polls;
  for (int i = 0; i < 20; ++i) {
    bridge.send({{"id", 2000 + i}, {"cmd", "connection_state"}, {"args", Json::object()}});
    polls.insert(2000 + i);
  }
  const int disconnect = 3000;
  Clock::time_point asked = Clock::now();
  bridge.send({{"id", disconnect}, {"cmd", "disconnect"}, {"args", Json::object()}});

  std::map<int, Json> answers;
  std::optional<Clock::duration> disconnect_took;
  while (answers.size() < polls.size() + 2) {
    std::optional<Json> frame = bridge.next(20s);
    ASSERT_TRUE(frame.has_value()) << answers.size() << " answers came";
    if (!frame->contains("id")) continue;
    int answered = (*frame)["id"];
    EXPECT_TRUE(answers.emplace(answered, *frame).second) << "answered twice: " << answered;
    if (answered == disconnect) disconnect_took = Clock::now() - asked;
  }
  ASSERT_TRUE(disconnect_took.has_value());
  // Well under a second on an idle machine (the figure is printed); the
  // port wait would run its full 30 s otherwise. The bound only tells the
  // two apart, with room for a loaded machine.
  std::cout << "disconnect answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*disconnect_took).count() << " ms\n";
  EXPECT_LT(*disconnect_took, 15s);
  EXPECT_EQ(answers[disconnect].value("ok", false), true) << answers[disconnect].dump();
  EXPECT_EQ(answers[connect].value("error", ""), "native.connectCancelled") << answers[connect].dump();
  for (int poll : polls) EXPECT_EQ(answers[poll].value("ok", false), true) << answers[poll].dump();
  client.end(SIGTERM);
}

TEST(ClientRuntimeE2E, SlowDownloadsHoldNoThreadThatStateSettingsOrDisconnectNeed) {
  ClientRoot root;
  auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), root.root / "endpoints");
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  std::vector<std::pair<std::string, std::string>> env = root.env();
  env.emplace_back("QUENMOOR_ENDPOINTS", started->endpoints_file().string());
  test::HeadlessClient client(env, root.root / "client.log");
  ASSERT_TRUE(client.wait_bridge(20s)) << client.output();
  test::BridgeClient bridge(client);
  ASSERT_TRUE(bridge.ok());

  // Sixteen downloads from a server that sends one byte a second, as one
  // hostile subscription listing its providers can cause.
  std::string slow = started->https("/slow?rate=1&bytes=64");
  for (int i = 0; i < 16; ++i) {
    const char* cmd = i % 2 ? "fetch_subscription" : "fetch_subscription_details";
    bridge.send({{"id", 100 + i}, {"cmd", cmd}, {"args", {{"url", slow}}}});
  }
  const std::map<int, std::pair<const char*, Json>> others = {
      {1, {"get_client_setting", {{"key", "preferences"}}}},
      {2, {"connection_state", Json::object()}},
      {3, {"load_subscriptions", Json::object()}},
      {4, {"disconnect", Json::object()}},
  };
  for (const auto& [id, call] : others) bridge.send({{"id", id}, {"cmd", call.first}, {"args", call.second}});

  std::set<int> waiting;
  for (const auto& [id, call] : others) waiting.insert(id);
  while (!waiting.empty()) {
    std::optional<Json> frame = bridge.next(30s);
    ASSERT_TRUE(frame.has_value()) << waiting.size() << " calls still unanswered";
    if (!frame->contains("id")) continue;
    int id = (*frame)["id"];
    ASSERT_LT(id, 100) << "a download finished before the other calls were answered";
    EXPECT_EQ(frame->value("ok", false), true) << frame->dump();
    waiting.erase(id);
  }
  client.end(SIGKILL);
}

TEST(ClientRuntimeE2E, TheSoftOpenFileLimitIsRaisedAtStart) {
  ClientRoot root;
  test::HeadlessClient client(root.env(), root.root / "client.log", {"/usr/bin/prlimit", "--nofile=256:4096"});
  ASSERT_TRUE(client.wait_bridge(20s)) << client.output();
  std::string limits = test::read_file(fs::path("/proc") / std::to_string(client.pid()) / "limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files\\s+(\\d+)\\s+(\\d+)"))) << limits;
  EXPECT_EQ(m[1], "4096");
  EXPECT_EQ(m[2], "4096");
  client.end(SIGTERM);
}

// Every thread but the main one carries a name of its own (the client's
// or GLib's), so that the task list tells them apart.
TEST(ClientRuntimeE2E, AnIdleClientsThreadsAreEachNamedForWhatTheyDo) {
  ClientRoot root;
  test::HeadlessClient client(root.env(), root.root / "client.log");
  ASSERT_TRUE(client.wait_bridge(20s)) << client.output();
  const fs::path tasks = fs::path("/proc") / std::to_string(client.pid()) / "task";
  std::string program = test::read_file(tasks / std::to_string(client.pid()) / "comm");
  program = program.substr(0, program.find('\n'));
  // A thread names itself once it runs, which on a loaded machine can come
  // a moment after the bridge answers: the names are read again until they
  // hold, for a few seconds at most.
  std::map<std::string, int> others;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    others.clear();
    for (const auto& task : fs::directory_iterator(tasks)) {
      if (task.path().filename() == std::to_string(client.pid())) continue;
      std::string name = test::read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      ++others[name];
    }
    if (!others.contains(program) && others["qm-io"] == 1) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  std::string seen;
  for (const auto& [name, count] : others) seen += name + " x" + std::to_string(count) + "; ";
  EXPECT_FALSE(others.contains(program)) << seen;
  EXPECT_EQ(others["qm-io"], 1) << seen;
  client.end(SIGTERM);
}

}  // namespace
}  // namespace qm
