// quenmoor-lan-peer: another device on a test LAN. Runs one LAN sharing
// service (or a host that accepts TCP and then says nothing) and writes what
// it sees as JSON lines on standard output, each with the monotonic clock in
// milliseconds, which every network namespace of the machine shares:
//   {"event":"started","at":T,"fingerprint":"..."}
//   {"event":"devices","at":T,"devices":[...]}
//   {"event":"scan","at":T,"ms":D}
// It refuses to run at all in the network namespace of the process that
// started it: it is meant to be started by `ip netns exec` from a test in
// the machine's own namespace, so its discovery and scans only ever reach
// the namespaces that test made, never a real LAN.
//
//   quenmoor-lan-peer --dir DIR [--alias NAME] [--discover none|multicast|mdns|both]
//                     [--announce-ms N] [--scan]
//   quenmoor-lan-peer --stall          (accept on 53317, never answer)
//   quenmoor-lan-peer --sweep          (bare TCP connects over the /24s, as a
//                                       scan's floor: {"event":"sweep","ms":D})
// Ends on SIGTERM or SIGINT.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.h"
#include "lan_discovery/scan.h"
#include "lan_service/lan_service.h"
#include "platform/unique_fd.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The inode of a namespace link; 0 when it cannot be read.
ino_t namespace_id(const char* link) {
  struct stat info {};
  return ::stat(link, &info) == 0 ? info.st_ino : 0;
}

bool in_private_network_namespace() {
  ino_t own = namespace_id("/proc/self/ns/net");
  std::string parent_link = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  ino_t parent = namespace_id(parent_link.c_str());
  return own != 0 && parent != 0 && own != parent;
}

int stall() {
  qm::platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(qm::lan::kDefaultPort);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    line(R"({"event":"error","text":"cannot listen"})");
    return 1;
  }
  line(R"({"event":"started","at":)" + std::to_string(now_ms()) + "}");
  // Accepted connections are kept open and never read: a host that takes
  // TCP and then stalls every TLS handshake.
  std::vector<qm::platform::UniqueFd> held;
  timeval tick{0, 200000};
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  while (!g_stop.load()) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 && held.size() < 1000) held.emplace_back(fd);
    if (fd >= 0 && held.size() >= 1000) ::close(fd);
  }
  return 0;
}

// The scan's candidates, 64 connects at a time with the scan's 400 ms
// limit and nothing after the connect: what a scan costs at the least.
int sweep() {
  std::vector<qm::lan::Endpoint> candidates =
      qm::lan::list_scan_candidates(qm::lan::interfaces_or_none(qm::lan::list_lan_interfaces), qm::lan::kDefaultPort);
  boost::asio::io_context io;
  std::size_t next = 0;
  long long begin = now_ms();
  for (std::size_t w = 0; w < qm::lan::kScanParallel; ++w) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (next < candidates.size()) {
            qm::lan::Endpoint target = candidates[next++];
            (void)co_await qm::lan::tcp_reachable(target, qm::lan::LanTimings{}.probe_connect);
          }
        },
        // io.run() below returns only once every worker has ended.
        [](std::exception_ptr) {});
  }
  io.run();
  line(R"({"event":"sweep","at":)" + std::to_string(now_ms()) + R"(,"ms":)" + std::to_string(now_ms() - begin) + "}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir, alias = "peer", discover = "both";
  int announce_ms = 0;
  bool scan = false, stall_mode = false, sweep_mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--dir") dir = value();
    else if (args[i] == "--alias") alias = value();
    else if (args[i] == "--discover") discover = value();
    else if (args[i] == "--announce-ms") announce_ms = std::atoi(value().c_str());
    else if (args[i] == "--scan") scan = true;
    else if (args[i] == "--stall") stall_mode = true;
    else if (args[i] == "--sweep") sweep_mode = true;
  }
  if (!in_private_network_namespace()) {
    std::fputs("quenmoor-lan-peer: refused: not inside a private network namespace\n", stderr);
    return 3;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  if (stall_mode) return stall();
  if (sweep_mode) return sweep();

  qm::lan::LanServiceConfig config;
  config.alias = alias;
  config.data_dir = std::filesystem::path(dir) / "store";
  std::filesystem::create_directories(config.data_dir);
  config.receive_dir = dir;
  config.discoverable = discover != "none";
  qm::lan::LanServiceOptions options;
  options.multicast = discover == "multicast" || discover == "both";
  options.mdns = discover == "mdns" || discover == "both";
  if (announce_ms > 0) options.timings.announce_period = std::chrono::milliseconds(announce_ms);
  auto opened = qm::lan::LanService::open(config, options);
  if (!opened) {
    line(R"({"event":"error","text":)" + qm::dump_json(qm::Json(opened.error().display())) + "}");
    return 1;
  }
  std::shared_ptr<qm::lan::LanService> service = *opened;
  qm::lan::EventChannel::Receiver events = service->subscribe();
  if (qm::lan::LanStatus started = service->start(); !started) {
    line(R"({"event":"error","text":)" + qm::dump_json(qm::Json(started.error().display())) + "}");
    return 1;
  }
  line(R"({"event":"started","at":)" + std::to_string(now_ms()) + R"(,"fingerprint":")" + service->fingerprint() +
       "\"}");
  std::jthread scanner;
  if (scan) {
    scanner = std::jthread([service] {
      long long begin = now_ms();
      // The scan's probes run on the service's io_context; this one only
      // waits for their end.
      boost::asio::io_context waiting;
      std::future<void> scanned = boost::asio::co_spawn(waiting, service->scan_subnet(), boost::asio::use_future);
      waiting.run();
      scanned.get();
      line(R"({"event":"scan","at":)" + std::to_string(now_ms()) + R"(,"ms":)" + std::to_string(now_ms() - begin) + "}");
    });
  }
  while (!g_stop.load()) {
    std::optional<qm::lan::LanEvent> event = events.next(std::chrono::milliseconds(100));
    if (event && event->kind == qm::lan::LanEventKind::kDevices) {
      line(R"({"event":"devices","at":)" + std::to_string(now_ms()) + R"(,"devices":)" + event->payload_json() + "}");
    }
  }
  service->stop();  // ends a scan still running; the scanner thread then returns
  return 0;
}
