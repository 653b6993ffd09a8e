// The built client, driven through its loopback bridge: connect in "system"
// mode, then the client is killed while connected; the next start of the
// client gives the user's four proxy values back.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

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

// Every live process whose environment holds `entry`: a client, the
// watchdog that follows it and the client the watchdog started again.
std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment = test::read_file(dir.path() / "environ");
    std::size_t at = environment.find(entry + '\0');
    if (at != std::string::npos && (at == 0 || environment[at - 1] == '\0')) out.push_back(std::stoi(name));
  }
  return out;
}

// Ends, on leaving the scope, every process carrying the test's data folder,
// watchdogs before the clients they would start again.
struct EndTestProcesses {
  std::string entry;
  ~EndTestProcesses() {
    for (int round = 0; round < 3; ++round) {
      for (pid_t pid : processes_with_environment(entry)) {
        std::string cmdline = test::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
        if (cmdline.find("--velmora-watchdog") != std::string::npos) ::kill(pid, SIGKILL);
      }
      for (pid_t pid : processes_with_environment(entry)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }
};

std::optional<std::string> file_text(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return test::read_file(path);
}

// On KDE Plasma, with no test variable for the store: a connect in system
// mode sets kioslaverc; the client is killed, its watchdog starts it again,
// and that start puts the file back byte for byte.
TEST(ClientConnectionE2E, OnKdeAKilledClientsRelaunchPutsKioslavercBackExactly) {
  test::TempDir root;
  fs::path data = root / "data";
  fs::path runtime = root / "run";
  fs::path config = root / "config";
  fs::create_directories(data);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string users =
      "# mine\n[General]\nx = 1\n\n[Proxy Settings]\nProxyType=0\nhttpProxy=http://corp 3128\nNoProxyFor=\n";
  ASSERT_TRUE(atomic_write_file(config / "kioslaverc", users));
  NetworkSettings network;
  network.proxy_port = *platform::pick_free_loopback_port();
  ASSERT_TRUE(atomic_write_file(data / "network-settings.json", network_settings_text(network)));

  std::vector<std::pair<std::string, std::string>> env = {
      {"QUENMOOR_DATA_DIR", data.string()},       {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CURRENT_DESKTOP", "KDE"},             {"XDG_CONFIG_HOME", config.string()},
      {"XDG_CONFIG_DIRS", (root / "xdg").string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  EndTestProcesses end_all{"QUENMOOR_DATA_DIR=" + data.string()};
  EndOrphanedCores orphans{(data / "config.json").string()};

  test::HeadlessClient first(env, root / "client-1.log");
  ASSERT_TRUE(first.wait_bridge(20s)) << test::read_file(root / "client-1.log");
  test::BridgeClient bridge(first);
  ASSERT_TRUE(bridge.ok());
  auto access = reserve_controller_endpoint();
  std::string profile = dump_json(test::standin_config(network.proxy_port, *access));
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
  std::string set = file_text(config / "kioslaverc").value_or("");
  EXPECT_NE(set.find("ProxyType=1\n"), std::string::npos) << set;
  EXPECT_NE(set.find("httpProxy=http://127.0.0.1 " + std::to_string(network.proxy_port) + "\n"), std::string::npos)
      << set;
  EXPECT_NE(set.find("# mine\n[General]\nx = 1\n"), std::string::npos) << set;
  EXPECT_FALSE(fs::exists(data / "internet-settings.json"));
  // The watchdog is up once set-up ran; only then does a kill relaunch.
  bool watched = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !watched && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    for (pid_t pid : processes_with_environment(end_all.entry)) {
      std::string cmdline = test::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
      watched = watched || cmdline.find("--velmora-watchdog") != std::string::npos;
    }
  }
  ASSERT_TRUE(watched) << "no watchdog";
  first.end(SIGKILL);

  bool restored = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !restored && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    restored = file_text(config / "kioslaverc") == users;
  }
  EXPECT_TRUE(restored) << file_text(config / "kioslaverc").value_or("(no file)") << "\n"
                        << test::read_file(root / "client-1.log");
  EXPECT_FALSE(fs::exists(data / "proxy-backup.json"));
}

// A desktop whose proxy settings the client cannot write (XFCE), or none:
// system mode answers the key before any core starts, and no file is
// written anywhere a desktop or the client would keep proxy values.
TEST(ClientConnectionE2E, WithoutADesktopProxyStoreSystemModeAsksForManualMode) {
  for (const char* desktop : {"XFCE", ""}) {
    SCOPED_TRACE(desktop);
    test::TempDir root;
    fs::path data = root / "data";
    fs::path runtime = root / "run";
    fs::path config = root / "config";
    fs::create_directories(data);
    fs::create_directories(runtime);
    fs::create_directories(config);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(data / "connection-intent.json" / "occupied");
    NetworkSettings network;
    network.proxy_port = *platform::pick_free_loopback_port();
    ASSERT_TRUE(atomic_write_file(data / "network-settings.json", network_settings_text(network)));
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUENMOOR_DATA_DIR", data.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CURRENT_DESKTOP", desktop},     {"XDG_CONFIG_HOME", config.string()}};
    EndOrphanedCores orphans{(data / "config.json").string()};
    test::HeadlessClient client(env, root / "client.log");
    ASSERT_TRUE(client.wait_bridge(20s)) << test::read_file(root / "client.log");
    test::BridgeClient bridge(client);
    ASSERT_TRUE(bridge.ok());
    auto access = reserve_controller_endpoint();
    Json saved;
    int id = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      saved = bridge.call(++id, "save_profile",
                          {{"config", dump_json(test::standin_config(network.proxy_port, *access))}});
      if (saved.value("error", "") != "native.connectionBusy") break;
    }
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    Json answer = bridge.call(++id, "connect", {{"mode", "system"}});
    EXPECT_EQ(answer.value("error", ""), "native.desktopNeedsManualProxy") << answer.dump();
    EXPECT_TRUE(processes_naming((data / "config.json").string()).empty()) << "no core was started";
    EXPECT_FALSE(fs::exists(data / "internet-settings.json"));
    EXPECT_FALSE(fs::exists(data / "proxy-backup.json"));
    EXPECT_TRUE(fs::is_empty(config));
    Json state = bridge.call(++id, "connection_state", Json::object());
    EXPECT_EQ(state["value"].value("message", ""), "native.desktopNeedsManualProxy") << state.dump();
    client.end(SIGTERM);
  }
}

}  // namespace
}  // namespace qm
