#include "process_lookup.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "platform/file_read.h"

namespace qm::core {

namespace {

namespace ip = boost::asio::ip;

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

std::optional<std::string> socket_inode(const std::string& table, const std::string& local, const std::string& remote) {
  constexpr std::size_t kMaxTableBytes = 64u << 20;
  auto text = platform::read_regular_file(table, kMaxTableBytes, platform::FinalLink::kFollow);
  if (!text) return std::nullopt;
  std::vector<std::string> lines = split(*text, '\n');
  // The first line holds the column titles.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string slot, l, r, state, queues, timer, retransmit, uid, timeout, inode;
    fields >> slot >> l >> r >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
    if (l == local && r == remote && !inode.empty() && inode != "0") return inode;
  }
  return std::nullopt;
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, 4096> target{};
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> owner_of(const std::string& inode) {
  std::string wanted = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      if (read_link(fd_dir + "/" + fd->d_name) == wanted) {
        found = read_link("/proc/" + pid + "/exe");
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<std::string> find_process_path(const ip::tcp::endpoint& client, const ip::tcp::endpoint& server) {
  std::optional<std::string> inode;
  if (client.address().is_v4()) {
    inode = socket_inode("/proc/net/tcp", proc_address(client, false), proc_address(server, false));
  }
  if (!inode) inode = socket_inode("/proc/net/tcp6", proc_address(client, true), proc_address(server, true));
  if (!inode) return std::nullopt;
  return owner_of(*inode);
}

}  // namespace qm::core
