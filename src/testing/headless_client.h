#pragma once

// The built client started headless for a test, and the bridge protocol
// spoken to it over its loopback WebSocket, every read with a deadline.
// Test-only.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "child_process.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm::test {

// Variables of the test's own environment a client must not see: a display
// (the client would open a window), and the client's own settings.
inline const std::vector<std::string> kClientVariablesLeftOut = {"DISPLAY", "WAYLAND_DISPLAY", "QUENMOOR_",
                                                                 "XDG_RUNTIME_DIR"};

// One started client: its output in `log`, its bridge address read from it.
class HeadlessClient {
 public:
  // `env` is added to the test's environment (without the variables
  // above); `launcher` goes in front of the client's command line (for
  // example prlimit and its options).
  HeadlessClient(std::vector<std::pair<std::string, std::string>> env, std::filesystem::path log,
                 std::vector<std::string> launcher = {})
      : log_(std::move(log)) {
    tools::ChildOptions options;
    options.argv = std::move(launcher);
    options.argv.push_back(client_path());
    options.argv.push_back("--headless");
    options.env = std::move(env);
    options.unset_prefixes = kClientVariablesLeftOut;
    options.stdout_file = log_;
    options.stderr_file = log_;
    Result<tools::Child> child = tools::Child::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error().describe();
    if (child) child_ = std::move(*child);
  }

  // Waits for the line "main: http://127.0.0.1:PORT/#token=T".
  bool wait_bridge(std::chrono::seconds limit) {
    std::regex main_re("main: http://127\\.0\\.0\\.1:(\\d+)/#token=([0-9a-f]{64})");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = output();
      std::smatch m;
      if (std::regex_search(text, m, main_re)) {
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = m[2];
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends `signal` and reaps the client (5 s at most, then SIGKILL).
  void end(int signal) {
    if (!child_.running()) return;
    ::kill(child_.pid(), signal);
    if (!child_.wait_for_exit(std::chrono::seconds(5))) child_.stop(std::chrono::milliseconds(0));
  }

  // Sends `signal` and waits up to `limit` for the client to end by
  // itself; false (still running) otherwise.
  bool end_within(int signal, std::chrono::milliseconds limit) {
    if (!child_.running()) return true;
    ::kill(child_.pid(), signal);
    return child_.wait_for_exit(limit).has_value();
  }

  // The exit status once the client ended by itself within `limit`; none
  // while it still runs.
  std::optional<int> exit_within(std::chrono::milliseconds limit) { return child_.wait_for_exit(limit); }

  std::string output() const { return tools::read_file(log_).value_or(""); }
  pid_t pid() const { return child_.pid(); }

  std::uint16_t port = 0;
  std::string token;

 private:
  std::filesystem::path log_;
  tools::Child child_;
};

// Occurrences of `text` in `haystack`.
inline std::size_t count_of(const std::string& haystack, std::string_view text) {
  std::size_t n = 0;
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

// The bridge protocol over a WebSocket, every read with a deadline.
class BridgeClient {
 public:
  explicit BridgeClient(const HeadlessClient& client) : ws_(ioc_) {
    namespace beast = boost::beast;
    namespace net = boost::asio;
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), client.port));
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    std::string origin = "http://127.0.0.1:" + std::to_string(client.port);
    ws_.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(client.port), "/ipc", ec_);
    if (!ec_) send({{"token", client.token}});
    std::optional<Json> welcome = next(std::chrono::seconds(5));
    ok_ = welcome && welcome->contains("welcome");
  }
  bool ok() const { return ok_; }

  void send(const Json& frame) { ws_.write(boost::asio::buffer(frame.dump())); }

  // The answer frame of one call (events and other answers in between are
  // skipped).
  Json call(int id, const std::string& cmd, Json args,
            std::chrono::seconds limit = std::chrono::seconds(40)) {
    send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return answer_to(id, limit);
  }

  // Reads frames until the answer to `id` (nothing else is kept).
  Json answer_to(int id, std::chrono::seconds limit = std::chrono::seconds(40)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Json> frame = next(limit);
      if (!frame) break;
      if (frame->contains("id") && (*frame)["id"] == id) return *frame;
    }
    return Json();
  }

  // The next frame, or nothing at the deadline or the end.
  std::optional<Json> next(std::chrono::milliseconds limit) {
    boost::beast::flat_buffer buffer;
    boost::beast::get_lowest_layer(ws_).expires_after(limit);
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::error_code ec_;
  bool ok_ = false;
};

}  // namespace qm::test
