// TUN service channel round trip (encrypt, fresh loopback connection, the
// stand-in service's reply, decrypt and strict parse) against a plain
// loopback TCP echo of the same bytes over a fresh connection each time, in
// the same run. Also times sealing and opening a 4 MiB frame (the largest
// "start").
//
// Prints p50/p99 of both and the ratio of the medians.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "testing/loopback.h"
#include "testing/tun_standin.h"
#include "tun_protocol/frame.h"
#include "tun_protocol/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;

struct Stats {
  double p50_us, p99_us;
};

Stats summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

bool read_exact(int fd, char* out, std::size_t size) {
  for (std::size_t have = 0; have < size;) {
    ssize_t n = ::read(fd, out + have, size - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// Echoes one length-prefixed frame per connection, as the service answers one.
void echo_server(int listen_fd, std::atomic<bool>& stop) {
  while (!stop.load()) {
    int conn = ::accept(listen_fd, nullptr, nullptr);
    if (conn < 0) continue;
    unsigned char prefix[4];
    if (read_exact(conn, reinterpret_cast<char*>(prefix), 4)) {
      std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                             (std::uint32_t{prefix[2]} << 8) | prefix[3];
      std::string body(length, '\0');
      if (read_exact(conn, body.data(), length)) {
        std::string reply(reinterpret_cast<char*>(prefix), 4);
        reply += body;
        (void)::write(conn, reply.data(), reply.size());
      }
    }
    ::close(conn);
  }
}

double echo_once(std::uint16_t port, const std::string& frame) {
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::write(fd, frame.data(), frame.size());
    std::string back(frame.size(), '\0');
    (void)read_exact(fd, back.data(), back.size());
  }
  ::close(fd);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Wakes an accept that may be waiting, without waiting for an answer: the
// echo thread may already have seen the stop and gone, and then nobody
// would answer.
void wake(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

}  // namespace

int main() {
  qm::test::TunStandin service;
  service.installed();
  if (!service.start()) {
    std::fprintf(stderr, "the stand-in TUN service did not start\n");
    return 1;
  }
  auto client = service.client();
  qm::TunAction status = qm::tun_action(qm::TunActionKind::kStatus);

  std::vector<double> channel;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    qm::Result<qm::TunResponse> reply = client->request(service.key(), status, qm::kTunDefaultTimeouts);
    channel.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply) {
      std::fprintf(stderr, "exchange failed: %s\n", reply.error().describe().c_str());
      return 1;
    }
  }

  // The same bytes as a status request frame, echoed back unencrypted work.
  std::string text = qm::encode_request({qm::platform::random_hex(16), 0, status});
  std::string frame = qm::seal_tun_frame(service.key(), std::string(12, 'n'), qm::kTunRequestAad, text).value();
  qm::test::Listener listener;
  std::atomic<bool> stop{false};
  std::jthread echo([&] { echo_server(listener.fd(), stop); });
  std::vector<double> plain;
  for (int i = 0; i < kRounds; ++i) plain.push_back(echo_once(listener.port(), frame));
  stop.store(true);
  wake(listener.port());

  std::string big(qm::kMaxTunRequestJson, 'x');
  auto seal_start = Clock::now();
  std::string sealed = qm::seal_tun_frame(service.key(), std::string(12, 'n'), qm::kTunRequestAad, big).value();
  auto sealed_at = Clock::now();
  (void)qm::open_tun_frame(service.key(), std::string_view(sealed).substr(4), qm::kTunRequestAad).value();
  auto opened_at = Clock::now();

  Stats c = summarize(channel);
  Stats p = summarize(plain);
  std::printf("tun channel round trip:  p50 %.1f us  p99 %.1f us  (%d exchanges)\n", c.p50_us, c.p99_us, kRounds);
  std::printf("plain loopback echo:     p50 %.1f us  p99 %.1f us  (same %zu-byte frame)\n", p.p50_us, p.p99_us,
              frame.size());
  std::printf("ratio p50 channel/echo:  %.2f\n", c.p50_us / p.p50_us);
  std::printf("4 MiB frame: seal %.1f ms, open %.1f ms\n",
              std::chrono::duration<double, std::milli>(sealed_at - seal_start).count(),
              std::chrono::duration<double, std::milli>(opened_at - sealed_at).count());
  return 0;
}
