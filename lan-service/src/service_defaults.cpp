/*
 * Builds the start-up configuration from facts about the machine, then opens and starts the one
 * shared service. LanTransferState guards the configuration and the service with separate mutexes;
 * service() opens on first use and ensure_started() starts what it returns. The configuration is
 * read only at that opening, so later changes through update_config() do not reach a service
 * already held.
 */
#include "lan-service/service_defaults.h"

#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "platform/machine.h"
#include "platform/paths.h"

namespace qm::lan {

MachineFacts read_machine_facts() {
  return MachineFacts{platform::host_name(), platform::user_downloads_dir(), platform::has_system_battery()};
}

std::string default_alias(std::string_view host_name) {
  std::string name = lossy_utf8(host_name);
  // Runs before trimming, so "mac.local " with a trailing space keeps its suffix, and
  // "mac.local.local" becomes "mac.local".
  if (std::string_view(name).ends_with(".local")) name.resize(name.size() - 6);
  std::string_view trimmed = trim_unicode_white_space(name);
  // The trimmed view points into the local name, hence the copy.
  return trimmed.empty() ? std::string("Quenmoor") : std::string(trimmed);
}

LanServiceConfig default_lan_config(const std::filesystem::path& lan_dir, const MachineFacts& facts) {
  LanServiceConfig config;
  config.alias = default_alias(facts.host_name);
  config.data_dir = lan_dir;
  config.receive_dir = facts.downloads.value_or(lan_dir);
  config.max_concurrent = 2;
  config.port = kDefaultPort;
  config.discoverable = true;
  config.accept_incoming = true;
  config.auto_accept = false;
  config.protocol = PeerProtocol::kHttps;
  config.device_type = facts.battery ? DeviceType::kLaptop : DeviceType::kDesktop;
  return config;
}

LanServiceConfig LanTransferState::config() {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void LanTransferState::update_config(const std::function<void(LanServiceConfig&)>& change) {
  std::lock_guard lock(config_mutex_);
  // The change runs under the lock, so it must not call config() or update_config().
  change(config_);
}

LanResult<std::shared_ptr<LanService>> LanTransferState::service() {
  // Held throughout the opening, so simultaneous first callers share one service. config() takes
  // the other mutex inside this one; keep that order.
  std::lock_guard lock(service_mutex_);
  if (service_) return service_;
  // A failed open leaves service_ unset, and the next call tries again.
  ASSIGN_OR_RETURN(service_, LanService::open(config(), options_));
  return service_;
}

Status LanTransferState::ensure_started() {
  spdlog::info("[lan] ensure_started: begin");
  LanResult<std::shared_ptr<LanService>> opened = service();
  if (!opened) {
    spdlog::warn("[lan] ensure_started: service() failed: {}", opened.error().debug());
    return fail(to_error(opened.error()));
  }
  spdlog::info("[lan] ensure_started: service ready, fingerprint={}", (*opened)->fingerprint());
  spdlog::info("[lan] ensure_started: calling service.start()");
  if (LanStatus started = (*opened)->start(); !started) {
    spdlog::warn("[lan] ensure_started: start failed: {}", started.error().debug());
    return fail(to_error(started.error()));
  }
  std::optional<Endpoint> bound = (*opened)->local_address();
  spdlog::info("[lan] ensure_started: start OK, local_addr={}", bound ? "Some(" + bound->text() + ")" : "None");
  return {};
}

}  // namespace qm::lan
