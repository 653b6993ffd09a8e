// The built client, driven through its loopback bridge: connect in "system"
// mode, then the client is killed while connected; the next start of the
// client gives the user's four proxy values back.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "connection/system_proxy.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "platform/tcp.h"
#include "settings/network_settings.h"
#include "testing/connection_fixture.h"
#include "testing/headless_client.h"
#include "testing/programs.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose command line names `needle`: the client's orphaned core.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Ends, on leaving the scope, the cores a killed client left behind.
struct EndOrphanedCores {
  std::string profile;
  ~EndOrphanedCores() {
    for (pid_t core : processes_naming(profile)) ::kill(core, SIGKILL);
  }
};

TEST(ClientConnectionE2E, KilledWhileConnectedTheNextStartRestoresTheUsersProxy) {
  test::TempDir root;
  fs::path data = root / "data";
  fs::path runtime = root / "run";
  fs::create_directories(data);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // A directory where the intent file goes keeps the watchdog from starting
  // (its start resets the intent), so no relaunch races this test.
  fs::create_directories(data / "connection-intent.json" / "occupied");

  fs::path store_file = root / "internet-settings.json";
  auto store = std::make_shared<platform::InternetSettingsFile>(store_file, atomic_write_file);
  {
    auto key = store->open(platform::KeyAccess::kReadWrite);
    for (const auto& [name, value] : test::users_proxy_values()) ASSERT_TRUE((*key)->write(name, value));
  }
  NetworkSettings network;
  network.proxy_port = *platform::pick_free_loopback_port();
  ASSERT_TRUE(atomic_write_file(data / "network-settings.json", network_settings_text(network)));

  std::vector<std::pair<std::string, std::string>> env = {
      {"QUENMOOR_DATA_DIR", data.string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {platform::kProxySettingsFileVariable, store_file.string()}};

  {
    // The killed client's core outlives it; this test ends it.
    EndOrphanedCores orphans{(data / "config.json").string()};
    test::HeadlessClient first(env, root / "client-1.log");
    ASSERT_TRUE(first.wait_bridge(20s)) << test::read_file(root / "client-1.log");
    test::BridgeClient bridge(first);
    ASSERT_TRUE(bridge.ok());
    auto access = reserve_controller_endpoint();
    std::string profile = dump_json(test::standin_config(network.proxy_port, *access));
    // Saving only tries the record's lock; while set-up or a supervisor
    // round holds it the answer is "busy", and the page tries again.
    Json saved;
    int id = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      saved = bridge.call(++id, "save_profile", {{"config", profile}});
      if (saved.value("error", "") != "native.connectionBusy") break;
    }
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    Json connected = bridge.call(++id, "connect", {{"mode", "system"}});
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
    EXPECT_EQ(connected["value"]["phase"], "CONNECTED");
    EXPECT_EQ(test::read_value(*store, platform::kProxyServer),
              platform::text_value(own_proxy_server(network.proxy_port)));
    first.end(SIGKILL);
  }

  test::HeadlessClient second(env, root / "client-2.log");
  ASSERT_TRUE(second.wait_bridge(20s)) << test::read_file(root / "client-2.log");
  bool restored = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !restored && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    restored = test::read_value(*store, platform::kProxyServer) == test::users_proxy_values()[1].second;
  }
  ASSERT_TRUE(restored);
  for (const auto& [name, value] : test::users_proxy_values()) {
    EXPECT_EQ(test::read_value(*store, name), value) << name;
  }
  second.end(SIGTERM);
}

}  // namespace
}  // namespace qm
