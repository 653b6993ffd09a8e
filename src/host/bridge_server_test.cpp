// End-to-end tests of the loopback bridge: a real application with headless
// windows, driven over real sockets the way a browser tab would.

#include "host/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "host/app.h"
#include "host/args.h"
#include "host/headless_window.h"
#include "platform/fd_limit.h"
#include "platform/tcp.h"
#include "testing/loopback.h"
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
    {"set_up_value", kMainWindow},
    {"connection_traffic", kMainWindow | kSpeedWindow},
    {"count_items", kMainWindow},
    {"failing_command", kMainWindow},
    {"not_built_yet", kMainWindow},
    {"plugin:event|listen", kMainWindow | kSpeedWindow},
    {"plugin:event|unlisten", kMainWindow | kSpeedWindow},
    {"plugin:app|version", kMainWindow | kSpeedWindow},
    {"plugin:window|show", kMainWindow},
    {"plugin:window|is_visible", kMainWindow | kSpeedWindow},
};

// What a set-up hook registers, read by the command "set_up_value".
struct SetUpValue {
  std::string text;
};

// Runs an application on its own thread for the length of a test. With a
// set-up hook, the constructor returns once the hook has started (the
// windows exist by then), else once the application is ready.
class RunningApp {
 public:
  explicit RunningApp(SetupHook setup = {}, std::chrono::milliseconds setup_wait = kSetupWaitLimit,
                      std::uint16_t port = 0, BridgeLimits limits = {})
      : assets_(testing::TestAssets::standard_files()) {
    auto context = std::make_shared<AppContext>();
    context->package.version = "9.9.9";
    context->assets = &assets_.table();
    context->permissions = std::make_shared<PermissionTable>(kGrants);
    context->policy = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
    context->windows = {WindowConfig{.label = "main", .url = "index.html", .title = "Main", .visible = false},
                        WindowConfig{.label = "speed", .url = "speed.html", .title = "Speed"}};
    commands_.add_sync("connect", [](Invoke& call) -> Result<Json> { return Json{{"mode", call.args.value("mode", "")}}; });
    commands_.add_sync("connection_traffic", [](Invoke&) -> Result<Json> { return Json{{"up", 1}}; });
    // Served on the io thread, as every add_async body is.
    commands_.add_async("count_items", [](Invoke& call) -> boost::asio::awaitable<Result<Json>> {
      auto items = call.args.find("items");
      co_return Json(items == call.args.end() ? 0 : items->size());
    });
    commands_.add_blocking("failing_command", [](Invoke&) -> Result<Json> { throw std::runtime_error("inside"); });
    commands_.add_blocking("set_up_value", [](Invoke& call) -> Result<Json> {
      ASSIGN_OR_RETURN(std::shared_ptr<SetUpValue> value, state<SetUpValue>(call, "value"));
      return Json(value->text);
    });

    AppBuilder builder;
    builder.invoke_handler([this](Invoke& call) { return commands_.dispatch(call, call.app->runtime()); },
                           [this](std::string_view name) {
                             const Command* c = commands_.find(name);
                             return !c || c->kind == CommandKind::kSync;
                           });
    if (setup) {
      builder.setup([this, setup](App& app) {
        setup_entered_.set_value();
        return setup(app);
      });
    }
    out_ = open_memstream(&out_buffer_, &out_size_);
    HostOptions options;
    options.setup_wait_limit = setup_wait;
    options.window_factory = [this, port, limits](App& app) {
      return HeadlessWindowFactory::make(app, port, out_, {}, limits);
    };
    app_ = std::move(*builder.build(context, std::move(options)));
    app_->events().observe([this](const std::string& event, const Json&) {
      if (event == "test://ready") ready_.set_value();
    });
    thread_ = std::thread([this] { exit_code_ = app_->run([this](App& app, RunEvent e) {
                                     if (e == RunEvent::kReady) app.emit("test://ready", nullptr);
                                   }); });
    std::future<void> started = setup ? setup_entered_.get_future() : ready_.get_future();
    EXPECT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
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
  std::promise<void> setup_entered_;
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
  void send(const Json& frame) { send_text(frame.dump()); }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  // The next frame's text, or nothing when the connection ended; `closed`
  // then says whether the server closed it (rather than the deadline).
  std::optional<std::string> next_text() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      closed_ = ec == websocket::error::closed;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  // The next frame, or nothing when the server closed the connection.
  std::optional<Json> next() {
    std::optional<std::string> text = next_text();
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  // Sends the first part of a message that is not finished yet.
  void send_unfinished(const std::string& part) {
    ws_.text(true);
    ws_.write_some(false, net::buffer(part));
  }
  bool closed_by_server() const { return closed_; }
  // Whether a frame (or the close) has arrived and waits to be read.
  bool readable() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    char byte = 0;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || errno != EAGAIN;  // EWOULDBLOCK is EAGAIN here
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }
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
  bool closed_ = false;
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

// Listens belong to the page that asked, not to its window: another tab of
// the same window gets none of its events, and a page's listens end with
// its connection.
TEST_F(BridgeTest, ListensAreThePagesOwnAndEndWithIt) {
  const std::string event = "connection://state";
  {
    Client first(app_, app_.host(), app_.origin());
    Client second(app_, app_.host(), app_.origin());
    ASSERT_TRUE(first.authenticate(app_.main_token()));
    ASSERT_TRUE(second.authenticate(app_.main_token()));
    EXPECT_EQ(first.call(1, "plugin:event|listen", {{"event", event}})["ok"], true);
    app_.app().emit(event, Json{{"phase", "IDLE"}});
    EXPECT_EQ(first.next(), Json::parse(R"({"event":"connection://state","payload":{"phase":"IDLE"}})"));
    // The other tab did not listen: its next frame is its own answer.
    EXPECT_EQ(second.call(2, "connection_traffic")["id"], 2);
    EXPECT_TRUE(app_.app().events().listening("main", event));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app_.app().events().listening("main", event) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(app_.app().events().listening("main", event)) << "the closed page still listens";
  // A page attached later starts without them.
  Client later(app_, app_.host(), app_.origin());
  ASSERT_TRUE(later.authenticate(app_.main_token()));
  app_.app().emit(event, Json{{"phase", "FAILED"}});
  EXPECT_EQ(later.call(3, "connection_traffic")["id"], 3);
}

// What a page may listen to is bounded: past its number of names, or with
// an over-long name, a listen is refused with a text the page can show,
// and the names it has go on working.
TEST_F(BridgeTest, APagesListensAreCapped) {
  Client page(app_, app_.host(), app_.origin());
  ASSERT_TRUE(page.authenticate(app_.main_token()));
  int id = 0;
  for (std::size_t i = 0; i < EventHub::kMaxListensPerPage; ++i) {
    ASSERT_EQ(page.call(++id, "plugin:event|listen", {{"event", "test://" + std::to_string(i)}})["ok"], true) << i;
  }
  const std::string refused[] = {"test://one more", std::string(EventHub::kMaxEventNameBytes + 1, 'e')};
  for (const std::string& name : refused) {
    EXPECT_EQ(page.call(++id, "plugin:event|listen", {{"event", name}})["error"], "native.listenLimit") << name.size();
  }
  EXPECT_EQ(page.call(++id, "plugin:event|listen", {{"event", "test://0"}})["ok"], true) << "a name it has";
  app_.app().emit("test://0", Json(1));
  EXPECT_EQ(page.next(), Json::parse(R"({"event":"test://0","payload":1})"));
  // A name given up makes room for another.
  EXPECT_EQ(page.call(++id, "plugin:event|unlisten", {{"event", "test://1"}})["ok"], true);
  EXPECT_EQ(page.call(++id, "plugin:event|listen", {{"event", "test://one more"}})["ok"], true);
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

// One raw HTTP exchange: the request text as given, the whole answer back.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  stream.expires_after(std::chrono::seconds(5));
  net::write(stream, net::buffer(request));
  std::string answer;
  beast::error_code ec;
  char chunk[4096];
  for (;;) {
    std::size_t n = stream.read_some(net::buffer(chunk), ec);
    answer.append(chunk, n);
    if (ec || answer.find("\r\n\r\n") != std::string::npos) break;
  }
  return answer;
}

TEST_F(BridgeTest, TwoHostFieldsAreRefusedWhole) {
  std::string one = "GET / HTTP/1.1\r\nHost: " + app_.host() + "\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(raw_exchange(app_.port(), one).starts_with("HTTP/1.1 200"));
  for (const std::string& second : {app_.host(), std::string("attacker.example")}) {
    std::string two = "GET / HTTP/1.1\r\nHost: " + app_.host() + "\r\nHost: " + second + "\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(raw_exchange(app_.port(), two).starts_with("HTTP/1.1 400")) << second;
  }
}

TEST_F(BridgeTest, BeforeTheTokenOnlyATokenSizedFrameIsRead) {
  Client stranger(app_, app_.host(), app_.origin());
  ASSERT_TRUE(stranger.handshake_ok());
  // A message that has not ended yet and is already over the token's size:
  // the server ends the connection instead of waiting for the rest.
  stranger.send_unfinished(std::string(kMaxTokenFrameBytes + 1, 'a'));
  EXPECT_FALSE(stranger.next_text().has_value());
  ASSERT_TRUE(stranger.closed_by_server()) << "the server kept reading";
  EXPECT_EQ(stranger.close_reason().code, websocket::close_code::too_big);

  Client main(app_, app_.host(), app_.origin());
  ASSERT_TRUE(main.authenticate(app_.main_token()));
  std::string big(2 * kMaxTokenFrameBytes, 'x');
  Json echoed = main.call(1, "connect", {{"mode", big}});
  EXPECT_EQ(echoed["value"]["mode"], big) << "after the token, frames may be large again";
}

TEST_F(BridgeTest, EveryFrameWithAReadableIdIsAnsweredOnceWithItsIdAsSent) {
  Client main(app_, app_.host(), app_.origin());
  ASSERT_TRUE(main.authenticate(app_.main_token()));
  std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string frame;
    std::string answer;  // the exact text
  };
  const std::vector<Case> cases = {
      {R"({"id":"a\"b","cmd":"plugin:app|version"})", R"({"id":"a\"b","ok":true,"value":"9.9.9"})"},
      {R"({"id":1.50,"cmd":"plugin:app|version"})", R"({"id":1.50,"ok":true,"value":"9.9.9"})"},
      {R"({"cmd":"plugin:app|version","id":9223372036854775808})",
       R"({"id":9223372036854775808,"ok":true,"value":"9.9.9"})"},
      {R"({"id":18446744073709551616,"cmd":"plugin:app|version"})",
       R"({"id":18446744073709551616,"ok":true,"value":"9.9.9"})"},
      {R"({"id":-3e2,"cmd":"plugin:app|version"})", R"({"id":-3e2,"ok":true,"value":"9.9.9"})"},
      // Arguments the strict reader refuses: a lone surrogate, too deep, a
      // repeated member.
      {R"({"id":11,"cmd":"connect","args":{"mode":"\ud83d"}})",
       R"({"error":"native.frameInvalid","id":11,"ok":false})"},
      {R"({"id":12,"cmd":"connect","args":{"mode":)" + deep + "}}",
       R"({"error":"native.frameInvalid","id":12,"ok":false})"},
      {R"({"args":{"mode":"a","mode":"b"},"cmd":"connect","id":"r"})",
       R"({"error":"native.frameInvalid","id":"r","ok":false})"},
  };
  for (const Case& c : cases) main.send_text(c.frame);
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::optional<std::string> answer = main.next_text();
    ASSERT_TRUE(answer.has_value()) << "only " << i << " answers came";
    answers.push_back(*answer);
  }
  // A last call: every answer to the frames before was written before it
  // or is late; none may come twice.
  EXPECT_EQ(main.call(99, "plugin:app|version")["id"], 99);
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(answers.begin(), answers.end(), c.answer), 1) << c.frame;
  }
}

TEST_F(BridgeTest, AFrameWithoutAReadableIdClosesTheSocketWithAReason) {
  for (const std::string& frame : {std::string(R"({"cmd":"plugin:app|version"})"),
                                   std::string(R"({"id":1,"id":2,"cmd":"plugin:app|version"})"),
                                   std::string(R"({"id":[1],"cmd":"plugin:app|version"})"),
                                   std::string(R"([{"id":1}])"), std::string("not json")}) {
    Client main(app_, app_.host(), app_.origin());
    ASSERT_TRUE(main.authenticate(app_.main_token()));
    main.send_text(frame);
    EXPECT_FALSE(main.next_text().has_value()) << frame;
    ASSERT_TRUE(main.closed_by_server()) << frame << ": the page would wait for ever";
    EXPECT_EQ(main.close_reason().code, websocket::close_code::bad_payload) << frame;
    EXPECT_EQ(std::string(main.close_reason().reason.c_str()), kNoIdCloseReason) << frame;
  }
}

TEST(BridgeSetUp, CallsBeforeTheSetUpWaitForTheStateItRegisters) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningApp app([released](App& a) {
    released.wait();
    a.manage(std::make_shared<SetUpValue>(SetUpValue{"registered"}));
    return Status{};
  });
  Client main(app, app.host(), app.origin());
  ASSERT_TRUE(main.authenticate(app.main_token()));
  main.send({{"id", 1}, {"cmd", "set_up_value"}, {"args", Json::object()}});
  // Frames of one socket are taken in order, and a refused call is answered
  // at once: with this answer the first call has been taken too.
  EXPECT_EQ(main.call(2, "detect_other_proxies")["error"], "Command detect_other_proxies not allowed by ACL");
  release.set_value();
  EXPECT_EQ(main.next(), Json::parse(R"({"id":1,"ok":true,"value":"registered"})"));
}

TEST(BridgeSetUp, ACallWaitsForTheSetUpOnlySoLong) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningApp app(
      [released](App& a) {
        released.wait();
        a.manage(std::make_shared<SetUpValue>(SetUpValue{"late"}));
        return Status{};
      },
      std::chrono::milliseconds(50));
  Client main(app, app.host(), app.origin());
  ASSERT_TRUE(main.authenticate(app.main_token()));
  EXPECT_EQ(main.call(1, "set_up_value"), Json::parse(R"({"error":"native.commandFailed","id":1,"ok":false})"));
  release.set_value();
  EXPECT_EQ(main.call(2, "set_up_value")["value"], "late");
}

// Everything the default logger writes, kept for the test to read.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<Sink>(*this);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(LogCapture& owner) : owner_(owner) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    LogCapture& owner_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The listening socket of the bridge on `port`, found among our descriptors.
int listener_on(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// Every accept fails while the listener is shut down, as every accept does
// out of descriptors (the sanitizers cannot run out of descriptors: their
// own checks need some, so the test takes this way to the same loop).
TEST(BridgeAccept, FailingAcceptsAreWaitedOutAndLoggedOnce) {
  LogCapture log;
  std::uint16_t port = *platform::pick_free_loopback_port();
  RunningApp app({}, kSetupWaitLimit, port);
  int listener = listener_on(port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.count("bridge accept failed") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(log.count("bridge accept failed"), 1u) << "one line for the whole run of failures";

  // Listening again, the loop takes the next connection after its pause.
  ASSERT_EQ(::listen(listener, SOMAXCONN), 0);
  std::string page = raw_exchange(port, "GET / HTTP/1.1\r\nHost: " + app.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_EQ(log.count("bridge accept failed"), 1u);
  EXPECT_EQ(log.count("bridge accepting again"), 1u);
}

// How many of `connections` the server still holds, once the count has
// stopped falling (evictions run on the server's own threads).
std::size_t still_open(const std::vector<platform::UniqueFd>& connections) {
  auto count = [&] {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [](const platform::UniqueFd& fd) {
      char byte = 0;
      ssize_t n = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n < 0 && errno == EAGAIN;  // EWOULDBLOCK is EAGAIN here
    }));
  };
  std::size_t last = count();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t now = count();
    if (now == last || std::chrono::steady_clock::now() > deadline) return now;
    last = now;
  }
}

// A page must still get in while other programs on the machine hold idle
// connections: those without a token keep only their share, in all and
// per source address, the longest idle going first.
TEST(BridgeFlood, IdleConnectionsWithoutATokenKeepOnlyTheirShare) {
  RunningApp app({}, kSetupWaitLimit, 0, BridgeLimits{.pending = 12, .pending_per_source = 6});
  std::vector<platform::UniqueFd> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 60; ++i) {
      flood.push_back(test::connect_silent(app.port(), from));
      ASSERT_TRUE(flood.back().valid()) << from << " #" << i;
    }
  }
  Client main(app, app.host(), app.origin());
  ASSERT_TRUE(main.handshake_ok());
  ASSERT_TRUE(main.authenticate(app.main_token()));
  EXPECT_EQ(main.call(1, "plugin:app|version")["value"], "9.9.9");
  std::size_t held = still_open(flood);
  EXPECT_LE(held, 12u) << "the server holds " << held << " of " << flood.size() << " idle connections";
  EXPECT_GE(held, 6u) << "the newest stay";
  EXPECT_EQ(test::fate(flood.back(), std::chrono::milliseconds(1)), "open") << "the newest stays";
  EXPECT_EQ(test::fate(flood.front(), std::chrono::seconds(5)), "closed") << "the oldest goes";
  // The page's own socket left the pending ones with its token: more
  // strangers do not push it out.
  for (int i = 0; i < 30; ++i) flood.push_back(test::connect_silent(app.port(), "127.0.0.1"));
  EXPECT_EQ(main.call(2, "plugin:app|version")["value"], "9.9.9");
}

// Down to the descriptor reserve, the bridge takes a new connection only in
// the place of an idle one: what it holds stops growing, the client keeps
// the reserve for its own work, a page still gets in, and the log says
// what happened. The limit is the test's (the process's own would take
// thousands of connections to reach).
TEST(BridgeFlood, DownToTheDescriptorReserveConnectionsTakeTurns) {
  LogCapture log;
  std::uint64_t before = platform::open_descriptor_count().value();
  RunningApp app({}, kSetupWaitLimit, 0,
                 BridgeLimits{.pending = 1000, .pending_per_source = 1000, .descriptor_limit = before + 200,
                              .descriptor_reserve = 40});
  // Each connection costs this process two descriptors, the test's end and
  // the server's: 100 of them reach the reserve on the way.
  std::vector<platform::UniqueFd> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(test::connect_silent(app.port(), "127.0.0.2"));
    ASSERT_TRUE(flood.back().valid()) << i;
  }
  Client page(app, app.host(), app.origin());
  ASSERT_TRUE(page.handshake_ok());
  ASSERT_TRUE(page.authenticate(app.main_token()));
  EXPECT_EQ(page.call(1, "plugin:app|version")["value"], "9.9.9");
  std::size_t held = still_open(flood);
  EXPECT_LT(held, 100u) << "the server took every connection";
  EXPECT_GT(held, 0u);
  EXPECT_EQ(log.count("down to the descriptor reserve"), 1u) << "reported once, as what it is";

  for (int i = 0; i < 50; ++i) flood.push_back(test::connect_silent(app.port(), "127.0.0.3"));
  Client second(app, app.host(), app.origin());
  ASSERT_TRUE(second.authenticate(app.main_token()));
  EXPECT_LE(still_open(flood), held) << "at the reserve, a newcomer only takes an idle one's place";
  EXPECT_EQ(log.count("down to the descriptor reserve"), 1u);
}

// A frame of hundreds of thousands of numbers takes seconds to read;
// meanwhile another page's calls are answered. How long the read takes is measured here, with
// the same reader: on the server's I/O thread, one call of the other page
// would wait about that long.
TEST_F(BridgeTest, ALargeFrameIsReadWhileOtherPagesAreAnswered) {
  Client big(app_, app_.host(), app_.origin());
  Client other(app_, app_.host(), app_.origin());
  ASSERT_TRUE(big.authenticate(app_.main_token()));
  ASSERT_TRUE(other.authenticate(app_.speed_token()));
  // As many values as a large frame may hold: one per
  // kLargeFrameBytesPerValue bytes.
  constexpr std::size_t kNumbers = 300'000;
  const std::string number = std::string(kLargeFrameBytesPerValue, '7') + ",";
  std::string frame = R"({"id":1,"cmd":"plugin:app|version","args":{"numbers":[)";
  frame.reserve(frame.size() + number.size() * kNumbers + 8);
  for (std::size_t i = 0; i < kNumbers; ++i) frame += number;
  frame.back() = ']';
  frame += "}}";
  ASSERT_LE(frame.size(), kMaxFrameBytes);
  auto reading = std::chrono::steady_clock::now();
  ASSERT_TRUE(parse_json_strict(frame));
  auto read_time = std::chrono::steady_clock::now() - reading;

  big.send_text(frame);
  auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  int id = 0;
  while (!big.readable()) {
    auto asked = std::chrono::steady_clock::now();
    Json answer = other.call(++id, "connection_traffic");
    ASSERT_EQ(answer["id"], id) << "the other page got no answer";
    longest = std::max(longest, std::chrono::steady_clock::now() - asked);
    ASSERT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(120)) << "the large frame got no answer";
  }
  EXPECT_EQ(big.next(), Json::parse(R"({"id":1,"ok":true,"value":"9.9.9"})"));
  using ms = std::chrono::milliseconds;
  EXPECT_LT(longest, read_time / 2) << "a call of the other page waited "
                                    << std::chrono::duration_cast<ms>(longest).count() << " ms; reading the frame takes "
                                    << std::chrono::duration_cast<ms>(read_time).count() << " ms (" << id << " calls)";
}

// The same for a command served on the I/O thread: the large frame's
// arguments are never carried or freed there. Tearing down what the frame
// holds is measured here; on the I/O thread one call of the other page
// would wait about that long.
TEST_F(BridgeTest, ALargeFrameForACommandOnTheIoThreadHoldsUpNoOtherPage) {
  Client big(app_, app_.host(), app_.origin());
  Client other(app_, app_.host(), app_.origin());
  ASSERT_TRUE(big.authenticate(app_.main_token()));
  ASSERT_TRUE(other.authenticate(app_.speed_token()));
  constexpr std::size_t kItems = 600'000;
  const std::string item = "\"" + std::string(kLargeFrameBytesPerValue, 'x') + "\",";
  std::string frame = R"({"id":1,"cmd":"count_items","args":{"items":[)";
  frame.reserve(frame.size() + item.size() * kItems + 8);
  for (std::size_t i = 0; i < kItems; ++i) frame += item;
  frame.back() = ']';
  frame += "}}";
  ASSERT_LE(frame.size(), kMaxFrameBytes);
  std::chrono::steady_clock::duration teardown{};
  {
    Result<Json> read = parse_json_strict(frame);
    ASSERT_TRUE(read);
    auto freeing = std::chrono::steady_clock::now();
    { Json gone = std::move(*read); }
    teardown = std::chrono::steady_clock::now() - freeing;
  }

  big.send_text(frame);
  auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  int id = 0;
  // Until the answer is there and a moment after: the arguments are freed
  // once the command has answered.
  std::optional<std::chrono::steady_clock::time_point> answered;
  while (!answered || std::chrono::steady_clock::now() - *answered < 2 * teardown) {
    if (!answered && big.readable()) answered = std::chrono::steady_clock::now();
    auto asked = std::chrono::steady_clock::now();
    Json answer = other.call(++id, "connection_traffic");
    ASSERT_EQ(answer["id"], id) << "the other page got no answer";
    longest = std::max(longest, std::chrono::steady_clock::now() - asked);
    ASSERT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(120)) << "the large frame got no answer";
  }
  EXPECT_EQ(big.next(), Json::parse(R"({"id":1,"ok":true,"value":600000})"));
  using ms = std::chrono::milliseconds;
  EXPECT_LT(longest, teardown / 2) << "a call of the other page waited "
                                   << std::chrono::duration_cast<ms>(longest).count() << " ms; tearing down the frame takes "
                                   << std::chrono::duration_cast<ms>(teardown).count() << " ms (" << id << " calls)";
}

// A large frame holds one value per kLargeFrameBytesPerValue bytes or
// kLargeFrameMinValues values, whichever is more: a user's rule set of a
// published list, names of some 16 bytes, is read; past that the frame is
// refused as too large, and the page's call is answered so.
TEST_F(BridgeTest, ALargeFrameHoldsAListOfShortNamesAndIsRefusedPastItsValues) {
  Client page(app_, app_.host(), app_.origin());
  ASSERT_TRUE(page.authenticate(app_.main_token()));
  auto items_frame = [](int id, std::size_t count, const std::string& item) {
    std::string frame = R"({"id":)" + std::to_string(id) + R"(,"cmd":"count_items","args":{"items":[)";
    frame.reserve(frame.size() + count * (item.size() + 1) + 8);
    for (std::size_t i = 0; i < count; ++i) frame += item + ",";
    frame.back() = ']';
    return frame + "}}";
  };
  struct Case {
    std::size_t count;
    std::string item;
    bool read;
  };
  const Case cases[] = {
      {100'000, R"("site-00001.test")", true},
      // With the frame's object, its id and command, the arguments and the
      // list, the most values there may be; then one more.
      {kLargeFrameMinValues - 5, "0", true},
      {kLargeFrameMinValues - 4, "0", false},
  };
  int id = 0;
  for (const Case& c : cases) {
    std::string frame = items_frame(++id, c.count, c.item);
    ASSERT_GT(frame.size(), kLargeFrameBytes);
    page.send_text(frame);
    // Compared as text: a failure prints it.
    std::string answer = page.next().value_or(Json()).dump();
    if (c.read) {
      EXPECT_EQ(answer, (Json{{"id", id}, {"ok", true}, {"value", c.count}}).dump()) << c.count << " x " << c.item;
    } else {
      EXPECT_EQ(answer, (Json{{"id", id}, {"ok", false}, {"error", "native.frameTooLarge"}}).dump())
          << c.count << " x " << c.item;
    }
  }
  EXPECT_EQ(page.call(++id, "count_items", {{"items", {1, 2, 3}}})["value"], 3) << "the page goes on";
}

TEST(AcceptBackoffTest, DoublesToItsCeilingAndStartsOverAfterASuccess) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(static_cast<long>(backoff.next().count()));
  EXPECT_EQ(pauses, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  EXPECT_EQ(backoff.failures(), 10u);
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 10);
}

}  // namespace
}  // namespace qm::host
