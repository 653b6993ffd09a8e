#pragma once

// Looks for another proxy program that already holds the computer's traffic
// before a connection starts: a system proxy that points somewhere else, or
// a tunnel device of another proxy program. Only reads.
//
// Only tunnel-type interfaces count (see platform/net_interfaces.h), so a
// container bridge on 172.19.0.0/16 or a LAN that uses the same private
// range is not taken for a proxy, and addresses of the client's own hosted
// TUN session are skipped.
//
// Thread rules: a scan runs its two checks as two tasks of the caller's
// group and waits for them until the scan's deadline; a check still running
// then is no longer waited for (it owns copies of everything it uses, and
// the group joins it) and counts as finding nothing, as does a check that
// fails or throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_group.h"
#include "platform/internet_settings.h"
#include "platform/net_interfaces.h"

namespace qm {

inline constexpr std::size_t kMaxConflictItems = 4;

struct ConflictScan {
  // The system proxy's store; none skips that check.
  std::shared_ptr<platform::InternetSettings> settings;
  std::function<Result<std::vector<platform::NetInterface>>()> list_interfaces = platform::list_net_interfaces;
  // Addresses of the client's own TUN session while one is hosted.
  std::vector<std::string> own_tunnel_addresses;
  std::chrono::milliseconds deadline{3000};
};

// A scan under way: started before the profile is read, asked for its
// answer after.
class PendingConflictScan {
 public:
  // The detail text for "native.otherProxyInUse": the items of both checks
  // sorted by bytes, duplicates removed, at most four, joined by "; ".
  // Absent when nothing was found. Waits at most until the scan's deadline;
  // asks once. Never fails.
  std::optional<std::string> result();

 private:
  friend PendingConflictScan start_proxy_conflict_scan(std::uint16_t, const ConflictScan&, TaskGroup&);
  std::chrono::steady_clock::time_point deadline_;
  std::future<std::vector<std::string>> proxy_;
  std::future<std::vector<std::string>> tunnels_;
};

PendingConflictScan start_proxy_conflict_scan(std::uint16_t port, const ConflictScan& scan, TaskGroup& tasks);

// ProxyServer exactly as read, when ProxyEnable reads non-zero and the text
// is neither empty nor "127.0.0.1:<port>" nor "localhost:<port>".
std::vector<std::string> check_system_proxy_target(platform::InternetSettings& settings, std::uint16_t port);

// "TUN <address>" for each IPv4 address in 172.19.0.0/16 or 198.18.0.0/15
// on a tunnel-type interface, unless it is one of `own_addresses`; in the
// order of the list.
std::vector<std::string> detect_tun_adapter(const std::vector<platform::NetInterface>& interfaces,
                                            const std::vector<std::string>& own_addresses);

// True for an IPv4 text in the ranges other proxy programs give their
// tunnels: 172.19.0.0/16, 198.18.0.0/15.
bool is_proxy_tunnel_address(std::string_view address);

}  // namespace qm
