#pragma once

// The inode of a local TCP socket by its 4-tuple, the key that names it in
// the descriptor tables of /proc/<pid>/fd ("socket:[N]").
//
// Asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG): one exact
// lookup in its connection hash, whatever the number of sockets. The
// /proc/net/tcp{,6} tables are the fallback for a kernel without TCP
// diagnostics: they list every socket, TIME_WAIT included, and on a machine
// that has made many short connections take tens of milliseconds to produce.
// The caller must hold the other end of the connection (`server`): that is
// how a kernel without diagnostics is told from a client end that is not
// on this machine.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace qm::core {

// The socket whose own end is `client` and whose peer is `server`: for an
// IPv4 `client` one of either family (an IPv6 socket reaches IPv4 peers
// through mapped addresses), for an IPv6 one an IPv6 socket. Nothing when
// there is none, or it is no longer any process's descriptor (closed, in
// TIME_WAIT: inode 0).
std::optional<std::uint64_t> client_socket_inode(const boost::asio::ip::tcp::endpoint& client,
                                                 const boost::asio::ip::tcp::endpoint& server);

}  // namespace qm::core
