#include "shell/shell_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/args.h"
#include "settings/settings_store.h"
#include "shell/log_commands.h"

namespace qm {

Result<Json> get_client_setting(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> store, host::state<SettingsStore>(call, "store"));
  ASSIGN_OR_RETURN(std::string key, host::arg<std::string>(call, "key"));
  ASSIGN_OR_RETURN(std::optional<Json> value, settings_store_get(*store, key));
  return value ? std::move(*value) : Json(nullptr);
}

Result<Json> set_client_setting(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> store, host::state<SettingsStore>(call, "store"));
  ASSIGN_OR_RETURN(std::string key, host::arg<std::string>(call, "key"));
  ASSIGN_OR_RETURN(Json value, host::arg<Json>(call, "value"));
  RETURN_IF_ERROR(settings_store_set(*store, key, std::move(value)));
  return Json(nullptr);
}

void register_shell_commands(host::CommandTable& table) {
  table.add_blocking("get_client_setting", host::kMainOnly, get_client_setting);
  table.add_blocking("set_client_setting", host::kMainOnly, set_client_setting);
  table.add_blocking("read_logs", host::kMainOnly, read_logs);
  table.add_blocking("open_external", host::kMainOnly, open_external);
  table.add_blocking("open_log_directory", host::kMainOnly, open_log_directory);
  table.add_sync("log_directory", host::kMainOnly, log_directory);
  table.add_blocking("take_crash_recovery", host::kMainOnly, take_crash_recovery);
}

}  // namespace qm
