#include "connection/connection_steps.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/messages.h"
#include "connection/controller.h"
#include "connection/egress_check.h"
#include "connection/proxy_conflict.h"
#include "connection/system_proxy.h"
#include "host/app.h"
#include "net/endpoints.h"
#include "settings/profile.h"
#include "tun-service/guard.h"

namespace qm {

Status apply_event(Core& core, LifecycleEvent event) {
  ASSIGN_OR_RETURN(core.state, transition_state(core.state, event));
  return {};
}

Json snapshot_json(const Core& core) { return connection_snapshot(core); }

void emit_state(host::EventHub* events, const Core& core) {
  if (events) emit_connection_state(*events, core);
}

Result<std::string> read_profile_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(io_error_text(errno), path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Result<std::string> validate_profile(const NetworkSettings& network, std::string_view text) {
  return validate_core_config_text(text, network);
}

Status check_port_free(const NetworkSettings& network) { return check_proxy_port(network); }

Status apply_system_proxy_for(Core& core) {
  if (!core.proxy_backup_path) return fail("native.proxyBackupPathUnknown");
  ASSIGN_OR_RETURN(core.proxy_backup, apply_system_proxy(core.deps.internet_settings.get(), *core.proxy_backup_path,
                                                         core.network.proxy_port));
  return {};
}

Status restore_system_proxy_for(Core& core) { return restore_system_proxy(core); }

std::optional<std::string> detect_conflict(std::uint16_t port,
                                           std::shared_ptr<platform::InternetSettings> settings) {
  ConflictScan scan;
  scan.settings = std::move(settings);
  return detect_proxy_conflict(port, scan);
}

Status sanitize_for_service(Json& config) {
  ASSIGN_OR_RETURN(config, sanitize_tun_config(std::move(config)));
  return {};
}

Result<ControllerAccess> reserve_controller() { return reserve_controller_endpoint(); }

void write_controller_options(Json& config, const ControllerAccess& access) { set_controller_options(access, config); }

Status write_rule_cache(Json& config, const std::filesystem::path& profile_dir) {
  return enable_rule_cache(config, profile_dir);
}

Result<std::optional<std::string>> check_egress(Core& core) {
  Result<Endpoints> loaded = load_endpoints();
  EgressTargets targets = egress_targets(loaded ? *loaded : Endpoints{});
  return verify_core_egress(core, core.network.proxy_port, targets);
}

}  // namespace qm
