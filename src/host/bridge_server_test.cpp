// End-to-end tests of the loopback bridge: a real application with headless
// windows, driven over real sockets the way a browser tab would.

#include "host/bridge_server.h"

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "host/app.h"
#include "host/args.h"
#include "host/headless_window.h"
#include "testing/test_assets.h"

namespace qm::host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr PermissionEntry kGrants[] = {
    {"connect", kMainWindow},
    {"connection_traffic", kMainWindow | kSpeedWindow},
    {"failing_command", kMainWindow},
    {"not_built_yet", kMainWindow},
    {"plugin:event|listen", kMainWindow | kSpeedWindow},
    {"plugin:event|unlisten", kMainWindow | kSpeedWindow},
    {"plugin:app|version", kMainWindow | kSpeedWindow},
    {"plugin:window|show", kMainWindow},
    {"plugin:window|is_visible", kMainWindow | kSpeedWindow},
};

// Runs an application on its own thread for the length of a test.
class RunningApp {
 public:
  RunningApp() : assets_(testing::TestAssets::standard_files()) {
    auto context = std::make_shared<AppContext>();
    context->package.version = "9.9.9";
    context->assets = &assets_.table();
    context->permissions = std::make_shared<PermissionTable>(kGrants);
    context->policy = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
    context->windows = {WindowConfig{.label = "main", .url = "index.html", .title = "Main", .visible = false},
                        WindowConfig{.label = "speed", .url = "speed.html", .title = "Speed"}};
    commands_.add_sync("connect", [](Invoke& call) -> Result<Json> { return Json{{"mode", call.args.value("mode", "")}}; });
    commands_.add_sync("connection_traffic", [](Invoke&) -> Result<Json> { return Json{{"up", 1}}; });
    commands_.add_blocking("failing_command", [](Invoke&) -> Result<Json> { throw std::runtime_error("inside"); });

    AppBuilder builder;
    builder.invoke_handler([this](Invoke& call) { return commands_.dispatch(call, call.app->runtime()); },
                           [this](std::string_view name) {
                             const Command* c = commands_.find(name);
                             return !c || c->kind == CommandKind::kSync;
                           });
    out_ = open_memstream(&out_buffer_, &out_size_);
    HostOptions options;
    options.window_factory = [this](App& app) { return HeadlessWindowFactory::make(app, 0, out_); };
    app_ = std::move(*builder.build(context, std::move(options)));
    app_->events().observe([this](const std::string& event, const Json&) {
      if (event == "test://ready") ready_.set_value();
    });
    thread_ = std::thread([this] { exit_code_ = app_->run([this](App& app, RunEvent e) {
                                     if (e == RunEvent::kReady) app.emit("test://ready", nullptr);
                                   }); });
    EXPECT_EQ(ready_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::fflush(out_);
    std::string text(out_buffer_, out_size_);
    std::smatch m;
    std::regex main_re("main: http://127\\.0\\.0\\.1:(\\d+)/#token=([0-9a-f]{64})\\n");
    std::regex speed_re("speed: http://127\\.0\\.0\\.1:\\d+/speed\\.html#token=([0-9a-f]{64})\\n");
    EXPECT_TRUE(std::regex_search(text, m, main_re)) << text;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    main_token_ = m[2];
    EXPECT_TRUE(std::regex_search(text, m, speed_re)) << text;
    speed_token_ = m[1];
  }

  ~RunningApp() {
    app_->exit(0);
    thread_.join();
    app_.reset();
    std::fclose(out_);
    std::free(out_buffer_);
  }

  App& app() { return *app_; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  const std::string& main_token() const { return main_token_; }
  const std::string& speed_token() const { return speed_token_; }

 private:
  testing::TestAssets assets_;
  CommandTable commands_;
  std::unique_ptr<App> app_;
  std::FILE* out_ = nullptr;
  char* out_buffer_ = nullptr;
  std::size_t out_size_ = 0;
  std::promise<void> ready_;
  std::thread thread_;
  int exit_code_ = -1;
  std::uint16_t port_ = 0;
  std::string main_token_, speed_token_;
};

// A blocking WebSocket client with a deadline on every read.
class Client {
 public:
  Client(const RunningApp& app, std::string host, std::string origin) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), app.port()));
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.handshake(host, "/ipc", ec_);
  }
  bool handshake_ok() const { return !ec_; }
  void send(const Json& frame) { ws_.write(net::buffer(frame.dump())); }
  // The next frame, or nothing when the server closed the connection.
  std::optional<Json> next() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
  bool authenticate(const std::string& token) {
    send({{"token", token}});
    std::optional<Json> welcome = next();
    return welcome && welcome->contains("welcome");
  }
  Json call(int id, const std::string& cmd, Json args = Json::object()) {
    send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    std::optional<Json> answer = next();
    return answer ? *answer : Json();
  }

 private:
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code ec_;
};

class BridgeTest : public ::testing::Test {
 protected:
  RunningApp app_;
};

TEST_F(BridgeTest, RefusesConnectionsWithoutTheRightHostOriginOrToken) {
  Client wrong_host(app_, "localhost:" + std::to_string(app_.port()), app_.origin());
  EXPECT_FALSE(wrong_host.handshake_ok());
  Client foreign_origin(app_, app_.host(), "http://evil.example");
  EXPECT_FALSE(foreign_origin.handshake_ok());
  Client no_origin(app_, app_.host(), "");
  EXPECT_FALSE(no_origin.handshake_ok());

  Client no_token(app_, app_.host(), app_.origin());
  ASSERT_TRUE(no_token.handshake_ok());
  no_token.send({{"id", 1}, {"cmd", "connect"}, {"args", Json::object()}});
  EXPECT_FALSE(no_token.next().has_value()) << "a call before the token closes the connection";

  Client wrong_token(app_, app_.host(), app_.origin());
  ASSERT_TRUE(wrong_token.handshake_ok());
  EXPECT_FALSE(wrong_token.authenticate(std::string(64, 'a')));
}

TEST_F(BridgeTest, AnswersEveryCallOnceWithTheDispatcherTexts) {
  Client main(app_, app_.host(), app_.origin());
  ASSERT_TRUE(main.handshake_ok());
  ASSERT_TRUE(main.authenticate(app_.main_token()));
  EXPECT_EQ(main.call(1, "connect", {{"mode", "system"}}), Json::parse(R"({"id":1,"ok":true,"value":{"mode":"system"}})"));
  EXPECT_EQ(main.call(2, "not_built_yet")["error"], "Command not_built_yet not found");
  EXPECT_EQ(main.call(3, "detect_other_proxies")["error"], "Command detect_other_proxies not allowed by ACL");
  EXPECT_EQ(main.call(4, "failing_command"), Json::parse(R"({"id":4,"ok":false,"error":"native.commandFailed"})"));
  EXPECT_EQ(main.call(5, "plugin:app|version")["value"], "9.9.9");
  // Pages cannot emit: the framework has no such command for them.
  EXPECT_EQ(main.call(6, "plugin:event|emit", {{"event", "connection://state"}})["error"],
            "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(main.call(7, "plugin:window|is_visible")["value"], false);
  EXPECT_EQ(main.call(8, "plugin:window|show")["ok"], true);
  EXPECT_EQ(main.call(9, "plugin:window|is_visible")["value"], true);
}

TEST_F(BridgeTest, TheSpeedWindowMayOnlyReadTraffic) {
  Client speed(app_, app_.host(), app_.origin());
  ASSERT_TRUE(speed.handshake_ok());
  ASSERT_TRUE(speed.authenticate(app_.speed_token()));
  EXPECT_EQ(speed.call(1, "connection_traffic")["value"]["up"], 1);
  EXPECT_EQ(speed.call(2, "connect")["error"], "Command connect not allowed by ACL");
  EXPECT_EQ(speed.call(3, "plugin:window|show")["error"], "Command plugin:window|show not allowed by ACL");
}

TEST_F(BridgeTest, EventsReachOnlyTheWindowsListening) {
  Client main(app_, app_.host(), app_.origin());
  Client speed(app_, app_.host(), app_.origin());
  ASSERT_TRUE(main.authenticate(app_.main_token()));
  ASSERT_TRUE(speed.authenticate(app_.speed_token()));
  EXPECT_EQ(main.call(1, "plugin:event|listen", {{"event", "connection://state"}})["ok"], true);
  app_.app().emit("connection://state", Json{{"phase", "IDLE"}});
  EXPECT_EQ(main.next(), Json::parse(R"({"event":"connection://state","payload":{"phase":"IDLE"}})"));
  // The speed window did not listen: its next frame is its own answer.
  EXPECT_EQ(speed.call(2, "connection_traffic")["id"], 2);
  EXPECT_EQ(main.call(3, "plugin:event|unlisten", {{"event", "connection://state"}})["ok"], true);
  app_.app().emit("connection://state", Json{{"phase", "FAILED"}});
  EXPECT_EQ(main.call(4, "connection_traffic")["id"], 4);
}

// A headless page is seen exactly while a browser is attached to it, and the
// answer comes from the loop thread to a caller on any other thread.
TEST_F(BridgeTest, AHeadlessPageIsVisibleWhileABrowserIsAttached) {
  using V = App::Visibility;
  auto visibility = [&](const std::string& label) { return app_.app().window_visibility(label, std::chrono::seconds(5)); };
  auto becomes = [&](V wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (visibility("main") != wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  EXPECT_EQ(visibility("nowhere"), V::kNoWindow);
  EXPECT_EQ(visibility("main"), V::kHidden);
  {
    Client speed(app_, app_.host(), app_.origin());
    ASSERT_TRUE(speed.authenticate(app_.speed_token()));
    EXPECT_EQ(visibility("main"), V::kHidden) << "another window's page does not count";
    Client main(app_, app_.host(), app_.origin());
    ASSERT_TRUE(main.authenticate(app_.main_token()));
    EXPECT_EQ(visibility("main"), V::kVisible);
  }
  EXPECT_TRUE(becomes(V::kHidden)) << "the page left with its browser";
}

TEST_F(BridgeTest, ServesPagesOnlyToItsOwnHost) {
  auto get = [&](const std::string& host, const std::string& target) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), app_.port()));
    stream.expires_after(std::chrono::seconds(5));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  auto page = get(app_.host(), "/nodes");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("id=app"), std::string::npos);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  EXPECT_NE(std::string(page["Content-Security-Policy"]).find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(get("attacker.example:" + std::to_string(app_.port()), "/").result_int(), 421);
}

}  // namespace
}  // namespace qm::host
