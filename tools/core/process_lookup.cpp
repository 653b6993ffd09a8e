#include "process_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/unique_fd.h"
#include "socket_inode.h"

namespace qm::core {

namespace {

namespace ip = boost::asio::ip;

std::optional<std::string> read_link_at(int dir, const std::string& path) {
  std::array<char, 4096> target{};
  ssize_t n = ::readlinkat(dir, path.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

// Whether one of `pid`'s descriptors is `wanted` ("socket:[N]").
bool holds(int proc, pid_t pid, std::string_view wanted) {
  std::string fd_path = std::to_string(pid) + "/fd";
  platform::UniqueFd fd_dir(::openat(proc, fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_dir.valid()) return false;
  DIR* fds = ::fdopendir(fd_dir.get());
  if (fds == nullptr) return false;
  int dir = fd_dir.release();  // closedir closes it
  // Longer than any socket link: a link this long is something else.
  std::array<char, 64> target{};
  bool found = false;
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir, fd->d_name, target.data(), target.size());
    if (n == static_cast<ssize_t>(wanted.size()) && std::memcmp(target.data(), wanted.data(), wanted.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The program of `pid` when it holds `wanted`; nothing when it does not, or
// when its program cannot be read (the search goes on then, as for a
// process that does not hold it).
std::optional<std::string> program_holding(int proc, pid_t pid, std::string_view wanted) {
  if (!holds(proc, pid, wanted)) return std::nullopt;
  return read_link_at(proc, std::to_string(pid) + "/exe");
}

std::optional<pid_t> pid_of(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [stop, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

void ProcessLookup::remember(pid_t owner) {
  auto at = std::find(recent_owners_.begin(), recent_owners_.end(), owner);
  if (at == recent_owners_.end()) at = recent_owners_.end() - 1;
  std::rotate(recent_owners_.begin(), at, at + 1);
  recent_owners_.front() = owner;
}

std::optional<std::string> ProcessLookup::find_path(const ip::tcp::endpoint& client, const ip::tcp::endpoint& server) {
  std::optional<std::uint64_t> inode = client_socket_inode(client, server);
  if (!inode) return std::nullopt;
  std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  platform::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;

  std::array<pid_t, std::tuple_size_v<decltype(recent_owners_)> + 1> first{};
  std::copy(recent_owners_.begin(), recent_owners_.end(), first.begin());
  // A core whose parent ended belongs to init, which opens no connections.
  if (pid_t parent = ::getppid(); parent != 1) first.back() = parent;
  auto tried = [&](pid_t pid) { return std::find(first.begin(), first.end(), pid) != first.end(); };
  for (auto at = first.begin(); at != first.end(); ++at) {
    pid_t pid = *at;
    if (pid <= 0 || std::find(first.begin(), at, pid) != at) continue;
    if (std::optional<std::string> path = program_holding(proc.get(), pid, wanted)) {
      remember(pid);
      return path;
    }
  }

  platform::UniqueFd listing(::openat(proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (entries == nullptr) return std::nullopt;
  (void)listing.release();  // closedir closes it
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(entries)) {
    std::optional<pid_t> pid = pid_of(entry->d_name);
    if (!pid || tried(*pid)) continue;
    found = program_holding(proc.get(), *pid, wanted);
    if (found) {
      remember(*pid);
      break;
    }
  }
  ::closedir(entries);
  return found;
}

}  // namespace qm::core
