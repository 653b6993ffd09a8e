#pragma once

// The configuration the application opens the service with at start-up,
// and the application's holder of the service.

#include <filesystem>
#include <functional>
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

// The application's holder: its copy of the configuration and the service,
// opened on first use. A failed open is not kept, so the next use tries
// again; once open, the same service is handed out for the process's life.
class LanTransferState {
 public:
  explicit LanTransferState(LanServiceConfig config, LanServiceOptions options = {})
      : config_(std::move(config)), options_(std::move(options)) {}

  LanResult<std::shared_ptr<LanService>> service();
  LanServiceConfig config();
  // Changes the configuration under its lock; an open service keeps the
  // values it was opened with.
  void update_config(const std::function<void(LanServiceConfig&)>& change);

  // Opens (if needed) and starts the service. Errors: the message key of
  // the failure ("native.lanError").
  Status ensure_started();

 private:
  std::mutex config_mutex_;   // "lan config lock"
  LanServiceConfig config_;
  LanServiceOptions options_;
  std::mutex service_mutex_;  // "lan service lock"
  std::shared_ptr<LanService> service_;
};

}  // namespace qm::lan
