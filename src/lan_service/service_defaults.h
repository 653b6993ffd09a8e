#pragma once

// The configuration the application opens the service with at start-up.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lan_service/lan_service.h"

namespace qm::lan {

// What the defaults are drawn from; read_machine_facts() asks the system.
struct MachineFacts {
  std::string host_name;
  std::optional<std::filesystem::path> downloads;
  bool battery = false;
  std::filesystem::path home;  // where the own receive folder goes without Downloads
};
MachineFacts read_machine_facts();

// The host name with one trailing ".local" removed (exact, case
// sensitive), trimmed of Unicode white space; "Quenmoor" when that leaves
// nothing. Invalid UTF-8 is repaired first.
std::string default_alias(std::string_view host_name);

// The receive folder used when the user has no Downloads folder, in the
// home folder. Never the LAN data folder: a peer's file named like a file of
// the store (its "-journal") would be taken as the store's own.
inline constexpr std::string_view kOwnReceiveFolderName = "Quenmoor Received";

// Alias from the host name, `lan_dir` as data directory, Downloads (else
// the own receive folder under the home) as receive directory, port 53317,
// discoverable, accepting offers, no auto-accept, https, laptop when a
// battery is present. `lan_dir` is among the private folders.
LanServiceConfig default_lan_config(const std::filesystem::path& lan_dir, const MachineFacts& facts);

// For tests only: set (to anything not empty), this variable keeps the
// application's service on loopback, so that two clients on one computer
// can share with each other and nothing reaches a real network.
inline constexpr std::string_view kLoopbackLanVariable = "QUENMOOR_LAN_LOOPBACK";

// What the variable does: 127.0.0.1, a port of the system's choosing,
// multicast and mDNS off and no interfaces to scan (peers are added by
// address).
void apply_loopback_lan(LanServiceConfig& config, LanServiceOptions& options);

}  // namespace qm::lan
