#pragma once

// What the system tools work with for the whole run, chosen once by the
// shell and kept as managed state: the elevation of programs, the desktop's
// proxy settings store, the TUN service's channel (the Core record's own),
// and where the sidecars are. Tests hand in their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/elevator.h"
#include "platform/internet_settings.h"
#include "tun/tun_service.h"

namespace qm {

namespace host {
class CommandTable;
}  // namespace host

struct SystemTools {
  std::shared_ptr<platform::Elevator> elevator;
  std::shared_ptr<platform::InternetSettings> internet_settings;
  std::shared_ptr<TunServiceClient> tun_service;
  // Finds a sidecar program by name (locate_sidecar in the product).
  std::function<Result<std::filesystem::path>(std::string_view)> locate_sidecar;
  // Where the install manifest's private directory is made.
  std::filesystem::path temp_root = std::filesystem::temp_directory_path();
  // How long an installed service has to answer.
  std::chrono::milliseconds start_wait{std::chrono::seconds(10)};
};

// The commands of this area: install_tun_service, uninstall_tun_service,
// tun_service_status, proxy_diagnostics, flush_dns_cache,
// inspect_proxy_port, release_proxy_port, get_lan_addresses. They look up
// SystemTools, the Core and the Reclaimer as managed state.
void register_system_tools_commands(host::CommandTable& table);

}  // namespace qm
