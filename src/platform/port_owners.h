#pragma once

// Who listens on a TCP port, and ending exactly such a process.
//
// Linux: the listening sockets come from /proc/net/tcp and /proc/net/tcp6
// (state 0A), each socket's inode is matched to a process through the links
// in /proc/<pid>/fd, the name is the file name of /proc/<pid>/exe, the start
// time is field 22 of /proc/<pid>/stat (clock ticks after boot) and the
// owner is the owner of /proc/<pid>. Only the processes whose descriptors we
// may read can be named (our own user's, or all for root).
//
// A listener is the same process as another when pid, name and start time
// are all equal: a later process that got the same pid differs in its start
// time. signal_listener opens a pidfd first, checks that identity again
// through it, and signals through the pidfd, so a reused pid is never hit.
//
// Thread rules: only reads /proc; safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qm::platform {

struct PortListener {
  ProcessId pid = 0;
  std::string name;           // file name of the executable; empty when unreadable
  std::filesystem::path exe;  // the executable; empty when unreadable
  std::string started;        // start time in clock ticks after boot; empty when unreadable
  std::optional<uid_t> owner;
  bool same_process(const PortListener& other) const {
    return pid == other.pid && name == other.name && started == other.started;
  }
};

// One listening row of /proc/net/tcp{,6}: the local address as the table
// writes it (hex, the kernel's byte order), the port and the socket inode.
struct ListenRow {
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  bool operator==(const ListenRow&) const = default;
};

// The rows in state 0A of one table's text; the header and malformed lines
// are skipped.
std::vector<ListenRow> parse_listen_rows(std::string_view table_text);

// Whether a listener on `row` keeps us from binding `listen_address`
// ("127.0.0.1" or "0.0.0.0") on the same port: IPv4 rows on that address or
// the wildcard (any IPv4 row for the wildcard), IPv6 rows on the wildcard or
// an IPv4-mapped form of those. A listener on another interface's address
// is no conflict and is not named.
bool row_conflicts(const ListenRow& row, std::string_view listen_address);

// Where the tables and process entries are read; tests point it at a
// fixture tree.
struct ProcSource {
  std::filesystem::path root = "/proc";
};

// What /proc tells of `pid`; nothing when the process is gone.
std::optional<PortListener> describe_process(ProcessId pid, const ProcSource& source = {});

// The processes listening on `port` in a way that conflicts with
// `listen_address`, in ascending pid order, one entry per process. Never
// fails: what cannot be read is left out.
std::vector<PortListener> list_port_owners(std::uint16_t port, std::string_view listen_address,
                                           const ProcSource& source = {});

// True when a listening socket can be opened on `listen_address`:`port`
// (SO_REUSEADDR, so connections in TIME_WAIT do not count as busy); the
// socket is closed again at once.
bool port_is_bindable(std::uint16_t port, std::string_view listen_address);

// Signals the process only while it is still `listener` (same pid, name and
// start time, checked through a pidfd). A process that has gone, or whose
// pid now belongs to another process, is not signalled and is no error.
Status signal_listener(const PortListener& listener, Signal signal, const ProcSource& source = {});

}  // namespace qm::platform
