// Bulk transfer through the stand-in core's mixed port (a CONNECT tunnel)
// against the same transfer straight from the loopback source, in one run.
//
// Prints MiB/s for both and their ratio (target: proxied >= 50% of direct).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/core_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kTransferBytes = 512u * 1024 * 1024;
constexpr int kRounds = 3;

// Sends kTransferBytes to each client, then closes; one client at a time.
class Source {
 public:
  Source() {
    fd_ = qm::core::testing::listen_loopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Source() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> block(256 * 1024, 's');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // The proxied client first sends nothing here: CONNECT is answered by the core.
      for (std::size_t left = kTransferBytes; left > 0 && !stop_;) {
        ssize_t n = ::send(client, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connect_to(std::uint16_t port) { return qm::core::testing::connect_loopback(port, 10s); }

// Reads until end of stream; answers the bytes read.
std::size_t drain(int fd) {
  std::vector<char> buffer(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// MiB/s of one transfer; 0 when it came up short.
double direct_round(std::uint16_t source) {
  int fd = connect_to(source);
  if (fd < 0) return 0;
  auto start = Clock::now();
  std::size_t got = drain(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return got == kTransferBytes ? kTransferBytes / seconds / (1024.0 * 1024.0) : 0;
}

double proxied_round(std::uint16_t proxy, std::uint16_t source) {
  int fd = connect_to(proxy);
  if (fd < 0) return 0;
  auto start = Clock::now();
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(source) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  // The core's answer is exactly this line and a blank line.
  std::string expected = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string answer(expected.size(), '\0');
  std::size_t have = 0;
  while (have < answer.size()) {
    ssize_t n = ::recv(fd, answer.data() + have, answer.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  std::size_t got = answer == expected ? drain(fd) : 0;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return got == kTransferBytes ? kTransferBytes / seconds / (1024.0 * 1024.0) : 0;
}

}  // namespace

int main() {
  using namespace qm::core::testing;
  Source source;
  RunningCore core([](qm::Json& config, const RunningCore&) { config["log"]["level"] = "warn"; });
  if (!core.ready) {
    std::fprintf(stderr, "the stand-in core did not start:\n%s\n", core.process->stderr_text().c_str());
    return 1;
  }
  double direct = 0, proxied = 0;
  for (int round = 0; round < kRounds; ++round) {
    direct = std::max(direct, direct_round(source.port()));
    proxied = std::max(proxied, proxied_round(core.proxy_port, source.port()));
  }
  if (direct == 0 || proxied == 0) {
    std::fprintf(stderr, "a transfer came up short (direct %.0f, proxied %.0f MiB/s)\n", direct, proxied);
    return 1;
  }
  double ratio = proxied / direct;
  std::printf("direct loopback     %8.0f MiB/s (best of %d x %zu MiB)\n", direct, kRounds, kTransferBytes >> 20);
  std::printf("through velmora-core %7.0f MiB/s\n", proxied);
  std::printf("ratio %.2f (target >= 0.50): %s\n", ratio, ratio >= 0.5 ? "met" : "NOT MET");
  return ratio >= 0.5 ? 0 : 1;
}
