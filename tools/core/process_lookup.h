#pragma once

// Which local program owns the client end of a connection (route.find_process).
// Linux: the socket's inode, then a process whose descriptor table holds that
// inode, then its /proc/<pid>/exe link.
//
// The inode comes from one exact 4-tuple query to the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG). /proc/net/tcp{,6} lists every socket of
// the machine, TIME_WAIT ones included: after a day of short loopback
// connections that is tens of thousands of lines, about 90 ms to produce
// and read, and the run mode looks up each inbound connection on its io
// thread, so four connections at once waited a third of a second for the
// last. The tables stay as the fallback for a kernel without the query.
//
// The descriptor tables are searched in this order: the owners of the last
// few sockets found (a program that opened one connection usually opens the
// next ones too: the client's egress probes come four at once), the core's
// parent (the client that started it), then every process in /proc order.
// The search stops at the first holder whose program is readable; a socket
// two processes share may name either of them.

#include <sys/types.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace qm::core {

class ProcessLookup {
 public:
  // `client` is the peer of an accepted socket, `server` its local endpoint.
  // Blocking: well under a millisecond when a recent owner holds the socket,
  // a walk over every process's descriptors when none does.
  std::optional<std::string> find_path(const boost::asio::ip::tcp::endpoint& client,
                                       const boost::asio::ip::tcp::endpoint& server);

 private:
  void remember(pid_t owner);

  // Newest first; 0: empty slot.
  std::array<pid_t, 8> recent_owners_{};
};

}  // namespace qm::core
