#pragma once

// Loopback sockets for tests: a listener on 127.0.0.1 held as another
// program would hold it, and a port that was free a moment ago.
// Test-only; production never includes this.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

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

}  // namespace qm::test
