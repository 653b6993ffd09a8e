// The built client, driven through its loopback bridge: connect in "system"
// mode, then the client is killed while connected; the next start of the
// client gives the user's four proxy values back.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "connection/system_proxy.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "platform/tcp.h"
#include "settings/network_settings.h"
#include "testing/connection_fixture.h"
#include "testing/programs.h"

extern char** environ;

namespace qm {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One started client: its output in a file, its bridge address read from it.
class ClientProcess {
 public:
  ClientProcess(const std::vector<std::string>& env, const fs::path& log) {
    Result<platform::ProcessId> pid = test::start_client({"--headless"}, env, log);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().describe());
    pid_ = pid ? *pid : -1;
    log_ = log;
  }
  ~ClientProcess() { end(SIGKILL); }

  // Waits for the line "main: http://127.0.0.1:PORT/#token=T".
  bool wait_bridge(std::chrono::seconds limit) {
    std::regex main_re("main: http://127\\.0\\.0\\.1:(\\d+)/#token=([0-9a-f]{64})");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = test::read_file(log_);
      std::smatch m;
      if (std::regex_search(text, m, main_re)) {
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = m[2];
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sends `signal` and reaps the client (5 s at most, then SIGKILL).
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

  std::uint16_t port = 0;
  std::string token;

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// The bridge protocol over a WebSocket, every read with a deadline.
class BridgeClient {
 public:
  explicit BridgeClient(const ClientProcess& client) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), client.port));
    beast::get_lowest_layer(ws_).expires_after(5s);
    std::string origin = "http://127.0.0.1:" + std::to_string(client.port);
    ws_.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(client.port), "/ipc", ec_);
    if (!ec_) send({{"token", client.token}});
    std::optional<Json> welcome = next(5s);
    ok_ = welcome && welcome->contains("welcome");
  }
  bool ok() const { return ok_; }

  // The answer frame of one call (events in between are skipped).
  Json call(int id, const std::string& cmd, Json args, std::chrono::seconds limit = 40s) {
    send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Json> frame = next(limit);
      if (!frame) break;
      if (frame->contains("id") && (*frame)["id"] == id) return *frame;
    }
    return Json();
  }

 private:
  void send(const Json& frame) { ws_.write(net::buffer(frame.dump())); }
  std::optional<Json> next(std::chrono::seconds limit) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(limit);
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

  net::io_context ioc_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::error_code ec_;
  bool ok_ = false;
};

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

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QUENMOOR_DATA_DIR=", "XDG_RUNTIME_DIR=",
                             "QUENMOOR_BRIDGE_PORT=", "QUENMOOR_PROXY_SETTINGS_FILE=", "QUENMOOR_CORE_BEHAVIOUR="}) {
      drop = drop || entry.starts_with(name);
    }
    if (!drop) env.push_back(entry);
  }
  env.push_back("QUENMOOR_DATA_DIR=" + data.string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  env.push_back(std::string(platform::kProxySettingsFileVariable) + "=" + store_file.string());

  {
    // The killed client's core outlives it; this test ends it.
    EndOrphanedCores orphans{(data / "config.json").string()};
    ClientProcess first(env, root / "client-1.log");
    ASSERT_TRUE(first.wait_bridge(20s)) << test::read_file(root / "client-1.log");
    BridgeClient bridge(first);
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

  ClientProcess second(env, root / "client-2.log");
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
