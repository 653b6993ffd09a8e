#pragma once

// Which connections the loopback bridge keeps while they have not shown a
// valid token. Anyone on the machine can connect to 127.0.0.1, and every
// connection held costs a descriptor: left alone, a flood of idle
// connections takes the client to its descriptor limit, where no page can
// connect and the client's own work (the core, downloads, the LAN service,
// saving settings) fails too.
//
// So connections without a token are held within `pending` in all and
// `pending_per_source` per source address, and only while the process
// keeps the descriptor reserve free. A newcomer beyond any of these takes
// the place of the idle connection that was quiet the longest (of its own
// source when its source is over its share): a flood pushes out its own
// old connections rather than locking out a page that comes after it. A
// connection is idle while it waits for its peer (a request head, the
// token), not while it is answered. With nothing idle to drop, the
// newcomer is refused.
//
// Pure bookkeeping, no I/O; the bridge calls it under its lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm::host {

struct BridgeLimits {
  std::size_t pending = 64;
  std::size_t pending_per_source = 16;
  // The process's descriptor limit as the reserve is measured against;
  // 0: the soft limit in force. Tests set a low one.
  std::uint64_t descriptor_limit = 0;
  // Descriptors left free; 0: platform::descriptor_reserve of the limit.
  std::uint64_t descriptor_reserve = 0;
};

class PendingAdmission {
 public:
  explicit PendingAdmission(BridgeLimits limits) : limits_(limits) {}

  struct Decision {
    bool admitted = false;
    std::optional<std::uint64_t> evicted;  // the connection to close for it
  };

  // Connection `id` from `source` was accepted. `reserve_short`: the process
  // has fewer descriptors free than the reserve. An admitted connection
  // starts idle; an evicted one is forgotten here.
  Decision arrive(std::uint64_t id, const std::string& source, bool reserve_short);
  // Waiting for its peer again (idle) or being answered (busy).
  void set_idle(std::uint64_t id, bool idle);
  // Authenticated or ended: no longer counted. Unknown ids are ignored.
  void leave(std::uint64_t id);

  std::size_t size() const { return entries_.size(); }
  bool holds(std::uint64_t id) const { return entries_.contains(id); }

 private:
  struct Entry {
    std::string source;
    std::uint64_t quiet_since = 0;  // order of the last change to idle
    bool idle = true;
  };
  // The idle connection quiet the longest, of `source` when given.
  std::optional<std::uint64_t> oldest_idle(const std::string* source) const;

  BridgeLimits limits_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, std::size_t> per_source_;
  std::uint64_t clock_ = 0;
};

}  // namespace qm::host
