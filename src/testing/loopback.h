#pragma once

// Loopback sockets for tests: a listener on 127.0.0.1 held as another
// program would hold it, a port that was free a moment ago, and silent
// connections from a source address of the test's choosing (all of
// 127.0.0.0/8 is this machine's).
// Test-only; production never includes this.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tcp.h"
#include "platform/unique_fd.h"

namespace qm::test {

// A listening socket on 127.0.0.1 at a port the system picks, as another
// program would hold it. kReuse sets SO_REUSEADDR first, as the core does.
class Listener {
 public:
  enum class Reuse { kNo, kYes };
  explicit Listener(Reuse reuse = Reuse::kNo) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    if (reuse == Reuse::kYes) ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 4) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago, drawn where outgoing connections do
// not land meanwhile.
inline std::uint16_t free_port() {
  auto port = platform::pick_free_loopback_port();
  if (!port) std::abort();
  return *port;
}

// A connection to 127.0.0.1:`port` from the address `from` that sends
// nothing; invalid when it could not be made.
inline platform::UniqueFd connect_silent(std::uint16_t port, const char* from = "127.0.0.1") {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// What the server did with a connection: "closed" when it ended it,
// "open" when it still holds it after `wait` (at least a millisecond).
inline std::string fate(const platform::UniqueFd& fd, std::chrono::milliseconds wait) {
  auto ms = std::max<long>(1, static_cast<long>(wait.count()));
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte = 0;
  ssize_t n = ::recv(fd.get(), &byte, 1, 0);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return "closed";
  return n < 0 && errno == EAGAIN ? "open" : "other";  // EWOULDBLOCK is EAGAIN here
}

}  // namespace qm::test
