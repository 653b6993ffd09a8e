// lan_start, lan_stop, lan_get_local_device, lan_get_settings and
// lan_update_settings.

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/args.h"
#include "lan_base/interfaces.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"
#include "lan_commands/lan_settings_view.h"

namespace qm::lan {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Starts the server (and discovery when discoverable); the "lan://" event
// bridge starts with the first start and stays for the process's life.
Result<Json> lan_start(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  EmitFn emit = call.app ? app_emitter(*call.app) : EmitFn([](const std::string&, const Json&) {});
  RETURN_IF_ERROR(state->ensure_started(emit));
  return Json(nullptr);
}

// mDNS, multicast discovery, then the server with its grace period; parts
// that are not running are skipped.
Result<Json> lan_stop(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  service->stop();
  return Json(nullptr);
}

// The configuration's alias, port and kind (not the live alias), the
// service's fingerprint and the first usable LAN address. A port left to
// the system (loopback test runs) is the one bound, while running.
Result<Json> lan_get_local_device(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  LanServiceConfig config = state->config();
  std::vector<LocalInterface> interfaces = interfaces_or_none(service->options().interfaces);
  return Json{{"alias", config.alias},
              {"fingerprint", service->fingerprint()},
              {"deviceType", std::string(device_type_name(config.device_type))},
              {"port", config.port != 0 ? config.port : service->local_device().port.value_or(0)},
              {"ip", interfaces.empty() ? Json(nullptr) : Json(interfaces.front().ip)}};
}

// The configuration's view with the service's live values in place of the
// alias, the three flags and the receive directory.
asio::awaitable<Result<Json>> lan_get_settings(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  LanSettingsView view = settings_view(state->config());
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  view.alias = service->alias();
  view.discoverable = service->is_discoverable();
  view.accept_incoming = service->accepts_incoming();
  view.auto_accept_trusted = service->auto_accepts();
  view.default_save_dir = path_text(service->receive_directory());
  Json answer = settings_json(view);
  // Rows the store could not read at its open are kept beside it; the page
  // says how many and where, so the user can find what is no longer listed.
  // Rows it could not keep there stay in the store unchanged and unlisted;
  // the page says that too, and where.
  if (const std::optional<StoreSetAside>& kept = service->store()->set_aside()) {
    if (kept->count + kept->filled > 0) {
      answer["setAside"] = Json{{"count", kept->count + kept->filled}, {"file", path_text(kept->path)}};
    }
    if (kept->left > 0) answer["leftInStore"] = Json{{"count", kept->left}, {"file", path_text(kept->store)}};
  }
  co_return answer;
}

// Applied step by step; a failure leaves the earlier steps applied.
Result<Json> lan_update_settings(host::Invoke& call) {
  auto it = call.args.find("settings");
  if (it == call.args.end()) return fail(host::missing_argument(call.cmd, "settings"));
  Result<LanSettingsView> sent = read_settings_view(*it);
  if (!sent) return fail(host::invalid_record_argument(call.cmd, "settings", sent.error().text()));
  ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));

  // Only a changed directory is checked (absolute, a folder, writable) and
  // stored; the same one sent back is left alone.
  fs::path receive_dir = service->receive_directory();
  if (fs::path(sent->default_save_dir) != receive_dir) {
    LanResult<fs::path> changed = service->set_receive_directory(sent->default_save_dir);
    if (!changed) {
      spdlog::warn("[lan] {}: {}", call.cmd, changed.error().display());
      return fail(keys::kLanSaveDirectoryFailed, changed.error().display());
    }
    receive_dir = *changed;
  }
  RETURN_IF_ERROR(lan_status(call, service->set_alias(sent->alias)));
  // The alias is announced anew when discovery runs; then the flag decides
  // whether it runs at all.
  service->discovery_toggle();
  RETURN_IF_ERROR(lan_status(call, service->set_discoverable(sent->discoverable)));
  RETURN_IF_ERROR(lan_status(call, service->set_accept_incoming(sent->accept_incoming)));
  RETURN_IF_ERROR(lan_status(call, service->set_auto_accept(sent->auto_accept_trusted)));

  state->update_config([&](LanServiceConfig& config) {
    config.alias = sent->alias;
    config.discoverable = sent->discoverable;
    config.accept_incoming = sent->accept_incoming;
    config.auto_accept = sent->auto_accept_trusted;
    config.receive_dir = receive_dir;
    config.max_concurrent = sent->max_concurrent == 0 ? 1 : sent->max_concurrent;
  });
  return settings_json(settings_view(state->config()));
}

}  // namespace

// Starting opens the store and binds; stopping waits for the server's
// grace and the service's coroutines (never on the io thread they need);
// the local device lists the interfaces; the settings are written to the
// store and a changed folder is tried with a file.
void register_lan_service_commands(host::CommandTable& table) {
  add_lan_blocking(table, "lan_start", host::kMainOnly, lan_start);
  add_lan_blocking(table, "lan_stop", host::kMainOnly, lan_stop);
  add_lan_blocking(table, "lan_get_local_device", host::kMainOnly, lan_get_local_device);
  add_lan_command(table, "lan_get_settings", host::kMainOnly, lan_get_settings);
  add_lan_blocking(table, "lan_update_settings", host::kMainOnly, lan_update_settings);
}

}  // namespace qm::lan
