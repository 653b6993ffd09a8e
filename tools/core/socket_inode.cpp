#include "socket_inode.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace qm::core {

namespace {

namespace ip = boost::asio::ip;

using Words = std::array<std::uint32_t, 4>;

// An address as the diagnostics carry it, in network byte order: IPv4 in
// the first word and zeros after, IPv6 in all four (an IPv4 address as its
// mapped form). Nothing for an IPv6 address asked of the IPv4 family.
std::optional<Words> diag_words(const ip::address& address, int family) {
  Words words{};
  if (family == AF_INET) {
    ip::address_v4 v4;
    if (address.is_v4()) {
      v4 = address.to_v4();
    } else if (address.to_v6().is_v4_mapped()) {
      v4 = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    } else {
      return std::nullopt;
    }
    auto bytes = v4.to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }
  ip::address_v6 v6 =
      address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
  auto bytes = v6.to_bytes();
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

bool same_words(const __be32 (&got)[4], const Words& wanted) {
  return std::memcmp(got, wanted.data(), sizeof got) == 0;
}

enum class Answer { kFound, kNone, kUnanswered };

struct DiagAnswer {
  Answer answer = Answer::kUnanswered;
  std::uint64_t inode = 0;
};

// One exact lookup over NETLINK_SOCK_DIAG. `accept_any_family`: an IPv4
// tuple may belong to an IPv6 socket too (the kernel finds either).
DiagAnswer ask_kernel(int family, const ip::tcp::endpoint& client, const ip::tcp::endpoint& server,
                      bool accept_any_family) {
  std::optional<Words> source = diag_words(client.address(), family);
  std::optional<Words> destination = diag_words(server.address(), family);
  if (!source || !destination) return {};
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return {};
  // The kernel answers while the request is sent; the limit only guards
  // against a kernel that never does.
  timeval limit{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return {};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(client.port());
  request.body.id.idiag_dport = htons(server.port());
  std::memcpy(request.body.id.idiag_src, source->data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, destination->data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return {};
  }

  // One message: the socket, or an error (ENOENT also when the kernel has
  // no TCP diagnostics, so that is no answer either).
  std::array<char, 8192> reply{};
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  nlmsghdr header{};
  inet_diag_msg message{};
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof message))) return {};
  std::memcpy(&header, reply.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof message) ||
      header.nlmsg_len > static_cast<std::size_t>(got)) {
    return {};
  }
  std::memcpy(&message, reply.data() + NLMSG_HDRLEN, sizeof message);
  // The lookup falls back to listening sockets; only the connection itself
  // counts.
  int found_family = message.idiag_family;
  if (found_family != family && !accept_any_family) return {Answer::kNone, 0};
  std::optional<Words> found_source = diag_words(client.address(), found_family);
  std::optional<Words> found_destination = diag_words(server.address(), found_family);
  if (message.idiag_state == TCP_LISTEN || message.id.idiag_sport != htons(client.port()) ||
      message.id.idiag_dport != htons(server.port()) || !found_source || !found_destination ||
      !same_words(message.id.idiag_src, *found_source) || !same_words(message.id.idiag_dst, *found_destination)) {
    return {Answer::kNone, 0};
  }
  if (message.idiag_inode == 0) return {Answer::kNone, 0};
  return {Answer::kFound, message.idiag_inode};
}

// /proc/net/tcp prints an address as 32-bit words in host (little-endian) order.
std::string proc_address(const ip::tcp::endpoint& endpoint, bool v6_table) {
  std::vector<unsigned char> bytes;
  if (endpoint.address().is_v4() && !v6_table) {
    auto b = endpoint.address().to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    ip::address_v6 v6 = endpoint.address().is_v4() ? ip::make_address_v6(ip::v4_mapped, endpoint.address().to_v4())
                                                   : endpoint.address().to_v6();
    auto b = v6.to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  std::string out;
  for (std::size_t word = 0; word < bytes.size(); word += 4) {
    for (std::size_t i = 4; i-- > 0;) out += fmt::format("{:02X}", bytes[word + i]);
  }
  return out + fmt::format(":{:04X}", endpoint.port());
}

std::optional<std::uint64_t> table_inode(const std::string& table, const std::string& local,
                                         const std::string& remote) {
  constexpr std::size_t kMaxTableBytes = 64u << 20;
  auto text = platform::read_regular_file(table, kMaxTableBytes, platform::FinalLink::kFollow);
  if (!text) return std::nullopt;
  std::vector<std::string> lines = split(*text, '\n');
  // The first line holds the column titles.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string slot, l, r, state, queues, timer, retransmit, uid, timeout, inode;
    fields >> slot >> l >> r >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
    if (l != local || r != remote) continue;
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (error == std::errc() && end == inode.data() + inode.size() && number != 0) return number;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> inode_from_tables(const ip::tcp::endpoint& client, const ip::tcp::endpoint& server) {
  std::optional<std::uint64_t> inode;
  if (client.address().is_v4()) {
    inode = table_inode("/proc/net/tcp", proc_address(client, false), proc_address(server, false));
  }
  if (!inode) inode = table_inode("/proc/net/tcp6", proc_address(client, true), proc_address(server, true));
  return inode;
}

}  // namespace

std::optional<std::uint64_t> client_socket_inode(const ip::tcp::endpoint& client, const ip::tcp::endpoint& server) {
  bool v4 = client.address().is_v4();
  DiagAnswer asked = ask_kernel(v4 ? AF_INET : AF_INET6, client, server, v4);
  switch (asked.answer) {
    case Answer::kFound:
      return asked.inode;
    case Answer::kNone:
      return std::nullopt;
    case Answer::kUnanswered:
      break;
  }
  // The kernel's "no such socket" is also what a kernel without TCP
  // diagnostics says. Our own end of the connection exists for sure: when
  // the kernel finds that, the client end is simply not on this machine (a
  // peer on the network) and the long tables would not list it either.
  if (ask_kernel(v4 ? AF_INET : AF_INET6, server, client, true).answer == Answer::kFound) return std::nullopt;
  return inode_from_tables(client, server);
}

}  // namespace qm::core
