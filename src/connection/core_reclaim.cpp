// The reclaim of the proxy port from a leftover core of an earlier run of
// ours (ConnectionDeps::reclaim_port).

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "base/strings.h"
#include "connection/connection.h"
#include "platform/file_read.h"
#include "platform/process.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

// A socket table of a very busy machine still fits; the reclaim only needs
// the listening rows.
constexpr std::size_t kMaxSocketTableBytes = 64u << 20;
constexpr std::size_t kMaxStatBytes = 4096;
// The ended cores release the port within moments; after this they are
// forced.
constexpr auto kTerminateGrace = 1200ms;
constexpr auto kKillWait = 1000ms;

std::optional<unsigned long> parse_number(std::string_view text, int base) {
  unsigned long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whitespace-separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// Socket inodes listening on `port` (IPv4 and IPv6 tables).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = platform::read_regular_file(table, kMaxSocketTableBytes, platform::FinalLink::kFollow);
    if (!text) continue;
    std::vector<std::string> lines = split(*text, '\n');
    // The first line names the columns: slot, local, remote, state, queues,
    // timer, retransmits, uid, timeout, inode.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string_view> fields = fields_of(lines[i]);
      if (fields.size() < 10 || fields[3] != "0A") continue;
      std::string_view local = fields[1];
      std::size_t colon = local.rfind(':');
      if (colon == std::string_view::npos) continue;
      if (parse_number(local.substr(colon + 1), 16) == port) inodes.insert("socket:[" + std::string(fields[9]) + "]");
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
  auto stat = platform::read_regular_file("/proc/" + pid + "/stat", kMaxStatBytes, platform::FinalLink::kFollow);
  if (!stat) return -1;
  // The command name in parentheses may hold spaces; the fields after it
  // are the state and then the parent id.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string_view> rest = fields_of(trim(std::string_view(*stat).substr(close + 1)));
  if (rest.size() < 2) return -1;
  std::optional<unsigned long> parent = parse_number(rest[1], 10);
  return parent ? static_cast<int>(*parent) : -1;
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
  std::vector<platform::ProcessWatch> signalled;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    std::optional<unsigned long> number = parse_number(pid, 10);
    if (!number || static_cast<int>(*number) == ::getpid()) continue;
    // The process is held before it is looked at: the checks below then
    // judge the very process the signal reaches, even if the number is
    // reused meanwhile.
    Result<platform::ProcessWatch> watch = platform::ProcessWatch::open(static_cast<platform::ProcessId>(*number));
    if (!watch) continue;
    std::error_code exe_ec;
    std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", exe_ec);
    if (exe_ec || !same_file(exe, core_exe) || !holds_socket(pid, inodes) || owned_by_other_instance(pid)) continue;
    // Still the process that was opened: otherwise its /proc entry would
    // have gone and the checks above failed, and a signal through the
    // handle reaches no one else.
    if (watch->wait_for_exit(0ms).value_or(true)) continue;
    if (!watch->send(platform::Signal::kTerminate)) continue;
    ended.push_back(static_cast<int>(*number));
    signalled.push_back(std::move(*watch));
  }
  // A stranger on the port is not ours to wait for: the port check answers.
  auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  for (const platform::ProcessWatch& core : signalled) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (core.wait_for_exit(std::max(left, 0ms)).value_or(false)) continue;
    (void)core.send(platform::Signal::kKill);
    (void)core.wait_for_exit(kKillWait);
  }
  return ended;
}

}  // namespace qm
