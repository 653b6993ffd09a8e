// The reclaim of the proxy port from a leftover core of an earlier run of
// ours (ConnectionDeps::reclaim_port).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "connection/connection.h"

namespace qm {

namespace {

// Socket inodes listening on `port` (IPv4 and IPv6 tables).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

bool holds_socket(const std::string& pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec && inodes.count(target.string())) return true;
  }
  return false;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

int parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it
  // are the state and then the parent id.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

// A core whose parent is another running instance of this program belongs
// to that instance, not to an earlier run of ours.
bool owned_by_other_instance(const std::string& pid) {
  int parent = parent_of(pid);
  if (parent <= 1 || parent == ::getpid()) return false;
  std::error_code ec;
  std::filesystem::path parent_exe = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec);
  return !ec && same_file(parent_exe, "/proc/self/exe");
}

}  // namespace

std::vector<int> reclaim_own_core_port(std::uint16_t port, const std::filesystem::path& core_exe) {
  std::set<std::string> inodes = listening_inodes(port);
  std::vector<int> ended;
  if (inodes.empty()) return ended;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    int number = std::stoi(pid);
    if (number == ::getpid()) continue;
    std::error_code exe_ec;
    std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", exe_ec);
    if (exe_ec || !same_file(exe, core_exe) || !holds_socket(pid, inodes) || owned_by_other_instance(pid)) continue;
    if (::kill(number, SIGTERM) == 0) ended.push_back(number);
  }
  // A stranger on the port is not ours to wait for: the port check answers.
  if (ended.empty()) return ended;
  // The ended cores release the port within moments; give them 1.2 s, then
  // force the ones still there.
  for (int i = 0; i < 30 && !listening_inodes(port).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  if (!listening_inodes(port).empty()) {
    for (int pid : ended) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ended;
}

}  // namespace qm
