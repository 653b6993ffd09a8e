#include "connection/connection_steps.h"

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/controller.h"
#include "connection/egress_check.h"
#include "connection/system_proxy.h"
#include "host/app.h"
#include "net/endpoints.h"
#include "platform/file_read.h"
#include "settings/profile.h"
#include "core_guard/guard.h"

namespace qm {

Status apply_event(Core& core, LifecycleEvent event) {
  ASSIGN_OR_RETURN(core.state, transition_state(core.state, event));
  return {};
}

OrderedJson startup_progress_payload(std::string_view stage, std::uint64_t elapsed_ms) {
  return OrderedJson{{"stage", stage}, {"elapsedMs", elapsed_ms}};
}

OrderedJson snapshot_json(const Core& core) { return connection_snapshot(core); }

void emit_state(host::EventHub* events, const Core& core) {
  if (events) emit_connection_state(*events, core);
}

Result<std::string> read_profile_text(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxProfileBytes, platform::FinalLink::kFollow);
  if (text) return std::move(*text);
  if (text.error().failure == platform::FileReadFailure::kTooLarge) return fail(keys::kConfigTooLarge, path.string());
  return fail(text.error().text, path.string());
}

Result<std::string> validate_profile(const NetworkSettings& network, std::string_view text) {
  return validate_core_config_text(text, network);
}

Status check_port_free(const NetworkSettings& network) { return check_proxy_port(network); }

Status apply_system_proxy_for(Core& core) {
  if (!core.proxy_backup_path) return fail(keys::kProxyBackupPathUnknown);
  ASSIGN_OR_RETURN(core.proxy_backup, apply_system_proxy(core.deps.internet_settings.get(), *core.proxy_backup_path,
                                                         core.network.proxy_port));
  return {};
}

Status restore_system_proxy_for(Core& core) { return restore_system_proxy(core); }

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
