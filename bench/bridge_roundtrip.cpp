// Invoke round trip over the loopback bridge against a bare Beast WebSocket
// echo in the same process: what the host adds on top of the transport
// (permission check, hop to the event loop, dispatch, answer frame).
//
// Prints p50/p99 for both and their ratio (target: bridge p50 <= 1.5x echo),
// and the same for an answer of 200 log lines (about 10 KiB, what the Logs
// page reads) against the echo of a frame of that size: such an answer
// leaves as several WebSocket frames, which must not wait on each other.
// Then the memory one large frame costs the client: the peak of the
// process's resident memory while a 60 MiB frame of each shape is read,
// run and freed, over the frame's size (target: at most 8x for every shape).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "host/app.h"
#include "host/headless_window.h"
#include "testing/test_assets.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10'000;
// Answers of a few KiB are slow only where they are (one delayed
// acknowledgement each): fewer calls show it.
constexpr int kLogCalls = 500;
constexpr qm::host::PermissionEntry kGrants[] = {{"ping_command", qm::host::kMainWindow},
                                                 {"ping_on_loop", qm::host::kMainWindow},
                                                 {"ping_logs", qm::host::kMainWindow}};

// What read_logs answers with a full buffer: 200 lines of about 50 bytes.
qm::Json log_lines() {
  qm::Json lines = qm::Json::array();
  for (int i = 0; i < 200; ++i) {
    lines.push_back("2026-12-25 07:16:36  INFO [mixed-in] 127.0.0.1:" + std::to_string(50000 + i) + " via direct");
  }
  return lines;
}

struct Stats {
  double p50_us, p99_us;
};

Stats summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

websocket::stream<tcp::socket> connect(net::io_context& ioc, std::uint16_t port, const std::string& path) {
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ws.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), path);
  return ws;
}

std::vector<double> measure(websocket::stream<tcp::socket>& ws, const std::string& first_half, int calls = kCalls) {
  std::vector<double> samples;
  samples.reserve(calls);
  beast::flat_buffer buffer;
  for (int i = 0; i < calls; ++i) {
    std::string frame = first_half + std::to_string(i) + "}";
    auto start = Clock::now();
    ws.write(net::buffer(frame));
    ws.read(buffer);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    buffer.consume(buffer.size());
  }
  return samples;
}

// The reference: a Beast WebSocket echo on its own io_context thread.
net::awaitable<void> echo_session(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [ec] = co_await ws.async_accept(net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (rec) co_return;
    ws.text(true);
    auto [wec, w] = co_await ws.async_write(buffer.data(), net::as_tuple(net::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

// `padding`: bytes of the frame the echo sends back.
Stats bench_echo(std::size_t padding = 0, int calls = kCalls) {
  net::io_context server_ioc;
  tcp::acceptor acceptor(server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  net::co_spawn(
      server_ioc,
      [&acceptor]() -> net::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        if (!ec) {
          socket.set_option(tcp::no_delay(true));
          co_await echo_session(std::move(socket));
        }
      },
      net::detached);
  std::thread server([&] { server_ioc.run(); });
  net::io_context ioc;
  auto ws = connect(ioc, port, "/");
  std::string first_half = R"({"id":1,"cmd":"ping_command","args":{"pad":")" + std::string(padding, 'p') + R"("},"n":)";
  std::vector<double> samples = measure(ws, first_half, calls);
  ws.close(websocket::close_code::normal);
  server.join();
  return summarize(std::move(samples));
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The resident peak is reset to what is resident now.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct FrameShape {
  const char* name;
  std::string item;  // repeated, comma-separated, inside "args":{"items":[...]}
};

// What a frame of 60 MiB of `shape` costs while the bridge reads, runs and
// frees it: the growth of the resident peak over the frame's size. The
// frame itself is already resident (the sending side's copy) when the peak
// is reset.
double frame_memory_ratio(websocket::stream<tcp::socket>& ws, const FrameShape& shape, int id) {
  constexpr std::size_t kFrameBytes = 60u << 20;
  std::string frame = R"({"id":)" + std::to_string(id) + R"(,"cmd":"ping_command","args":{"items":[)";
  frame.reserve(kFrameBytes + shape.item.size() + 8);
  while (frame.size() + shape.item.size() + 3 < kFrameBytes) {
    frame += shape.item;
    frame += ',';
  }
  frame.back() = ']';
  frame += "}}";
  std::size_t before = status_bytes("VmRSS");
  reset_peak();
  ws.write(net::buffer(frame));
  beast::flat_buffer answer;
  ws.read(answer);
  // The arguments are freed after the answer, on the blocking pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t peak = status_bytes("VmHWM");
  std::string text = beast::buffers_to_string(answer.data());
  double ratio = peak > before ? static_cast<double>(peak - before) / static_cast<double>(frame.size()) : 0.0;
  std::printf("bridge frame memory, %-14s peak %.2fx the frame (%.0f MiB; %s)\n", shape.name, ratio,
              static_cast<double>(frame.size()) / (1 << 20), text.find("\"ok\":true") != std::string::npos ? "run" : "refused");
  return ratio;
}

// `command`: "ping_command" runs on the runtime like most commands;
// "ping_on_loop" is synchronous and so crosses to the event-loop thread.
Stats bench_bridge(const std::string& command, double* frame_ratio = nullptr, int calls = kCalls) {
  qm::host::testing::TestAssets assets(qm::host::testing::TestAssets::standard_files());
  auto context = std::make_shared<qm::host::AppContext>();
  context->assets = &assets.table();
  context->permissions = std::make_shared<qm::host::PermissionTable>(kGrants);
  context->windows = {qm::host::WindowConfig{.label = "main", .url = "index.html", .title = "main"}};
  qm::host::CommandTable commands;
  commands.add_async("ping_command", [](qm::host::Invoke&) -> net::awaitable<qm::Result<qm::Json>> {
    co_return qm::Json("pong");
  });
  commands.add_sync("ping_on_loop", [](qm::host::Invoke&) -> qm::Result<qm::Json> { return qm::Json("pong"); });
  commands.add_async("ping_logs", [](qm::host::Invoke&) -> net::awaitable<qm::Result<qm::Json>> { co_return log_lines(); });

  qm::host::AppBuilder builder;
  builder.invoke_handler([&](qm::host::Invoke& call) { return commands.dispatch(call, call.app->runtime()); },
                         [&](std::string_view name) {
                           const qm::host::Command* c = commands.find(name);
                           return !c || c->kind == qm::host::CommandKind::kSync;
                         });
  char* out_buffer = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buffer, &out_size);
  qm::host::HostOptions options;
  options.window_factory = [out](qm::host::App& app) { return qm::host::HeadlessWindowFactory::make(app, 0, out); };
  auto app = std::move(*builder.build(context, std::move(options)));
  std::promise<void> ready;
  std::thread loop([&] {
    app->run([&](qm::host::App&, qm::host::RunEvent e) {
      if (e == qm::host::RunEvent::kReady) ready.set_value();
    });
  });
  ready.get_future().wait();
  std::fflush(out);
  std::smatch m;
  std::string text(out_buffer, out_size);
  std::regex_search(text, m, std::regex("127\\.0\\.0\\.1:(\\d+)/#token=([0-9a-f]{64})"));
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(m[1]));

  net::io_context ioc;
  auto ws = connect(ioc, port, "/ipc");
  ws.text(true);
  ws.write(net::buffer(std::string(R"({"token":")") + std::string(m[2]) + "\"}"));
  beast::flat_buffer welcome;
  ws.read(welcome);
  // The bridge answers by id, so the id carries the varying part here.
  std::vector<double> samples;
  samples.reserve(calls);
  beast::flat_buffer buffer;
  for (int i = 0; i < calls; ++i) {
    std::string frame = R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + command + R"(","args":{}})";
    auto start = Clock::now();
    ws.write(net::buffer(frame));
    ws.read(buffer);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    buffer.consume(buffer.size());
  }
  if (frame_ratio) {
    const FrameShape shapes[] = {
        {"numbers", "0"},
        {"short strings", "\"" + std::string(qm::host::kLargeFrameBytesPerValue - 2, 's') + "\""},
        {"objects", "{\"k\":\"" + std::string(2 * qm::host::kLargeFrameBytesPerValue - 8, 'o') + "\"}"},
    };
    *frame_ratio = 0;
    int id = kCalls;
    for (const FrameShape& shape : shapes) *frame_ratio = std::max(*frame_ratio, frame_memory_ratio(ws, shape, ++id));
  }
  ws.close(websocket::close_code::normal);
  app->exit(0);
  loop.join();
  app.reset();
  std::fclose(out);
  std::free(out_buffer);
  return summarize(std::move(samples));
}

}  // namespace

int main() {
  Stats echo = bench_echo();
  double frame_ratio = 0;
  Stats bridge = bench_bridge("ping_command", &frame_ratio);
  Stats on_loop = bench_bridge("ping_on_loop");
  const std::size_t log_bytes = log_lines().dump().size();
  Stats echo_logs = bench_echo(log_bytes, kLogCalls);
  Stats logs = bench_bridge("ping_logs", nullptr, kLogCalls);
  std::printf("bare websocket echo:      p50 %.1f us  p99 %.1f us  (%d calls)\n", echo.p50_us, echo.p99_us, kCalls);
  std::printf("bridge invoke:            p50 %.1f us  p99 %.1f us\n", bridge.p50_us, bridge.p99_us);
  std::printf("bridge invoke, sync cmd:  p50 %.1f us  p99 %.1f us\n", on_loop.p50_us, on_loop.p99_us);
  std::printf("ratio bridge/echo:        p50 %.2fx  p99 %.2fx  (target: our overhead <= 1.5x the echo)\n",
              bridge.p50_us / echo.p50_us, bridge.p99_us / echo.p99_us);
  std::printf("ratio sync/echo:          p50 %.2fx  p99 %.2fx  (crosses to the event-loop thread)\n",
              on_loop.p50_us / echo.p50_us, on_loop.p99_us / echo.p99_us);
  std::printf("echo of a %zu-byte frame:  p50 %.1f us  p99 %.1f us  (%d calls)\n", log_bytes, echo_logs.p50_us,
              echo_logs.p99_us, kLogCalls);
  std::printf("bridge, log-lines answer: p50 %.1f us  p99 %.1f us\n", logs.p50_us, logs.p99_us);
  std::printf("ratio log-lines/echo:     p50 %.2fx  p99 %.2fx  (target: <= 1.5x the echo of as many bytes)\n",
              logs.p50_us / echo_logs.p50_us, logs.p99_us / echo_logs.p99_us);
  std::printf("bridge frame memory, largest: %.2fx the frame (target: <= 8x)\n", frame_ratio);
  return 0;
}
