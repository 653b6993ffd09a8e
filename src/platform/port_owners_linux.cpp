/*
 * Finds the processes that listen on a TCP port and signals one of them. list_port_owners reads
 * both kernel tables, keeps the inodes of rows that clash with the wanted address, walks the
 * descriptors of the processes to see who holds those sockets, and describes each holder.
 * signal_listener later takes such a description and compares it with a fresh one before it sends
 * anything. Processes can come and go between any two steps, so a failed read drops that item
 * instead of ending the search.
 */
#include "platform/port_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/strings.h"
#include "platform/file_read.h"
#include "platform/posix_util.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

// /proc/net tables can be long on a busy machine, but not this long.
constexpr std::size_t kMaxTableBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxStatBytes = 4096;

// The kernel writes each 32-bit word of an address in its own byte order;
// these are the little-endian (x86-64) forms.
constexpr std::string_view kIpv4Any = "00000000";
constexpr std::string_view kIpv4Loopback = "0100007F";
constexpr std::string_view kIpv6Any = "00000000000000000000000000000000";
// The third word holds the bytes 00 00 FF FF of an IPv4-mapped address, printed as FFFF0000; the
// IPv4 address is the last word.
constexpr std::string_view kIpv6MappedAny = "0000000000000000FFFF000000000000";
constexpr std::string_view kIpv6MappedLoopback = "0000000000000000FFFF00000100007F";

// The fields are views into line, so the text behind it must outlive them. Runs of blanks count as
// one separator and give no empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  // The whole text must be a number that fits T: an empty field, trailing characters or an
  // overflow all make it false.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> start_time_of(const fs::path& stat_file) {
  Result<std::string> stat = read_regular_file_or_fail(stat_file, kMaxStatBytes, FinalLink::kFollow);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses; the
  // fields after the last ')' start with the state (field 3).
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> rest = fields_of(std::string_view(*stat).substr(close + 1));
  // rest starts at field 3, so field 22 has index 19 and at least 20 fields are needed.
  constexpr std::size_t kStartTime = 22 - 3;
  if (rest.size() <= kStartTime) return std::nullopt;
  // Kept as text because it is only compared for equality, never used in arithmetic.
  return std::string(rest[kStartTime]);
}

// inode -> pids holding a descriptor of that socket.
std::map<std::uint64_t, std::set<ProcessId>> socket_holders(const std::set<std::uint64_t>& inodes,
                                                            const ProcSource& source) {
  std::map<std::uint64_t, std::set<ProcessId>> holders;
  std::error_code ec;
  // With an error code the iterator of a folder that cannot be opened equals the end, so the loop
  // body is skipped. The same holds for the fd folders of other users' processes below.
  for (const fs::directory_entry& entry : fs::directory_iterator(source.root, ec)) {
    ProcessId pid = 0;
    // The root also holds entries that are no processes, such as "net"; only positive numbers
    // pass.
    if (!parse_number(entry.path().filename().string(), pid, 10) || pid <= 0) continue;
    std::error_code fd_ec;
    for (const fs::directory_entry& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      std::uint64_t inode = 0;
      // "socket:[" takes 8 characters and "]" one more: "socket:[12345]" has 14, so 14 - 9 = 5
      // characters from index 8 give 12345.
      if (!parse_number(std::string_view(target).substr(8, target.size() - 9), inode, 10)) continue;
      if (inodes.contains(inode)) holders[inode].insert(pid);
    }
  }
  return holders;
}

}  // namespace

std::vector<ListenRow> parse_listen_rows(std::string_view table_text) {
  std::vector<ListenRow> rows;
  for (std::string_view line : split(table_text, '\n')) {
    std::vector<std::string_view> f = fields_of(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    // Splits the local address: "0100007F:1F90" gives address 0100007F and port 0x1F90, which is
    // 8080. The inode is decimal, unlike the port.
    std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    ListenRow row;
    row.address = std::string(f[1].substr(0, colon));
    if (!parse_number(f[1].substr(colon + 1), row.port, 16) || !parse_number(f[9], row.inode, 10)) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool row_conflicts(const ListenRow& row, std::string_view listen_address) {
  bool wildcard = listen_address == "0.0.0.0";
  if (row.address.size() == kIpv4Any.size()) {
    return wildcard || row.address == kIpv4Any || row.address == kIpv4Loopback;
  }
  if (row.address == kIpv6Any || row.address == kIpv6MappedAny) return true;
  if (row.address == kIpv6MappedLoopback) return true;
  // Any other IPv4-mapped address still takes the IPv4 port on that address.
  return wildcard && row.address.starts_with("0000000000000000FFFF0000");
}

std::optional<PortListener> describe_process(ProcessId pid, const ProcSource& source) {
  fs::path dir = source.root / std::to_string(pid);
  struct stat info {};
  // The folder of the process vanishes with it, so a failed stat is read as gone. Its owner is the
  // only detail taken from here; exe and stat may each be unreadable without losing the entry.
  if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
  PortListener listener;
  listener.pid = pid;
  listener.owner = info.st_uid;
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    listener.exe = exe;
    std::string name = exe.filename().string();
    // A running program whose file was replaced or removed.
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    // The 10 characters of " (deleted)" are cut from the name only, while exe keeps the link text.
    // A program whose file is replaced after it was listed thus still has the same name in
    // same_process.
    listener.name = name;
  }
  listener.started = start_time_of(dir / "stat").value_or("");
  return listener;
}

std::vector<PortListener> list_port_owners(std::uint16_t port, std::string_view listen_address,
                                           const ProcSource& source) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    Result<std::string> text = read_regular_file_or_fail(source.root / table, kMaxTableBytes, FinalLink::kFollow);
    if (!text) continue;
    for (const ListenRow& row : parse_listen_rows(*text)) {
      if (row.port == port && row_conflicts(row, listen_address)) inodes.insert(row.inode);
    }
  }
  std::vector<PortListener> listeners;
  // Spares the walk through every process when nobody listens on the port.
  if (inodes.empty()) return listeners;
  // The set gives ascending order and folds a process that holds several matching sockets, say one
  // IPv4 and one IPv6, into one entry.
  std::set<ProcessId> pids;
  for (const auto& [inode, holders] : socket_holders(inodes, source)) pids.insert(holders.begin(), holders.end());
  for (ProcessId pid : pids) {
    // A process that ended since its descriptors were read is left out.
    if (std::optional<PortListener> listener = describe_process(pid, source)) listeners.push_back(*listener);
  }
  return listeners;
}

bool port_is_bindable(std::uint16_t port, std::string_view listen_address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  // Text that is no IPv4 address counts as not bindable.
  if (::inet_pton(AF_INET, std::string(listen_address).c_str(), &addr.sin_addr) != 1) return false;
  // listen can still fail after bind has succeeded, so both must work before the port counts as
  // free.
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

// The order matters: the process handle is opened first, then the identity is read, then the
// signal goes through that handle. Checking before opening would leave a gap in which the pid
// could pass to another process.
Status signal_listener(const PortListener& listener, Signal signal, const ProcSource& source) {
  Result<ProcessWatch> watch = ProcessWatch::open(listener.pid);
  // A process already gone is the wished-for end and gives success; other errors from opening are
  // passed on.
  if (!watch) return watch.error().key == kProcessNotFound ? Status{} : Status(fail(watch.error()));
  // The pidfd is bound to whatever process had the pid when it was opened;
  // that process must still be the one that was inspected.
  std::optional<PortListener> now = describe_process(listener.pid, source);
  // If pid 812 was listed with start time 5000 and now shows 9000, it is another process: nothing
  // is sent and the result is success.
  if (!now || !now->same_process(listener)) return {};
  return watch->send(signal);
}

}  // namespace qm::platform
