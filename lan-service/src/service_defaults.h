#pragma once

// The configuration the application opens the service with at start-up.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lan-service/lan_service.h"

namespace qm::lan {

// What the defaults are drawn from; read_machine_facts() asks the system.
struct MachineFacts {
  std::string host_name;
  std::optional<std::filesystem::path> downloads;
  bool battery = false;
};
MachineFacts read_machine_facts();

// The host name with one trailing ".local" removed (exact, case
// sensitive), trimmed of Unicode white space; "Quenmoor" when that leaves
// nothing. Invalid UTF-8 is repaired first.
std::string default_alias(std::string_view host_name);

// Alias from the host name, `lan_dir` as data directory, Downloads (else
// `lan_dir`) as receive directory, port 53317, discoverable, accepting
// offers, no auto-accept, https, laptop when a battery is present.
LanServiceConfig default_lan_config(const std::filesystem::path& lan_dir, const MachineFacts& facts);

}  // namespace qm::lan
