#pragma once

// Which local program owns the client end of a connection (route.find_process).
// Linux: the socket's inode from /proc/net/tcp{,6}, then the process whose
// descriptor table holds that inode, then its /proc/<pid>/exe link. Blocking,
// a few milliseconds on a quiet machine; the run mode only calls it when the
// configuration asks for it.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace qm::core {

// `client` is the peer of an accepted socket, `server` its local endpoint.
std::optional<std::string> find_process_path(const boost::asio::ip::tcp::endpoint& client,
                                             const boost::asio::ip::tcp::endpoint& server);

}  // namespace qm::core
