#include "shell/shell_commands.h"

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/app.h"
#include "host/args.h"
#include "host/state_revisions.h"
#include "settings/settings_store.h"
#include "shell/log_commands.h"

namespace qm {

Result<Json> get_client_setting(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> store, host::state<SettingsStore>(call, "store"));
  ASSIGN_OR_RETURN(std::string key, host::arg<std::string>(call, "key"));
  ASSIGN_OR_RETURN(std::optional<Json> value, settings_store_get(*store, key));
  return value ? std::move(*value) : Json(nullptr);
}

namespace {

host::StateDocument setting_document(std::string_view key) {
  if (key == "customRuleSets") return host::StateDocument::kRuleSets;
  // The active id is part of the subscriptions' document
  // (subscriptions/subscriptions_store.h): it changes with their revision.
  if (key == "activeSubscriptionId") return host::StateDocument::kSubscriptions;
  return host::StateDocument::kSettings;
}

}  // namespace

Result<Json> set_client_setting(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> store, host::state<SettingsStore>(call, "store"));
  ASSIGN_OR_RETURN(std::shared_ptr<host::StateRevisions> revisions, host::state<host::StateRevisions>(call, "revisions"));
  ASSIGN_OR_RETURN(std::string key, host::arg<std::string>(call, "key"));
  ASSIGN_OR_RETURN(Json value, host::arg<Json>(call, "value"));
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> basis, host::optional_arg<std::uint64_t>(call, "basis"));
  RETURN_IF_ERROR(validate_settings_key(key));
  host::StateDocument document = setting_document(key);
  ASSIGN_OR_RETURN(std::uint64_t revision, revisions->change(document, basis, [&]() -> Status {
                     return settings_store_set(*store, key, std::move(value));
                   }));
  if (call.app) host::announce_state(call.app->events(), document, revision, Json{{"key", key}});
  return Json{{"revision", revision}};
}

Result<Json> state_revisions(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<host::StateRevisions> revisions, host::state<host::StateRevisions>(call, "revisions"));
  return revisions->revisions_json();
}

void register_shell_commands(host::CommandTable& table) {
  table.add_blocking("get_client_setting", host::kMainOnly, get_client_setting);
  table.add_blocking("set_client_setting", host::kMainOnly, set_client_setting);
  table.add_sync("state_revisions", host::kMainOnly, state_revisions);
  table.add_blocking("read_logs", host::kMainOnly, read_logs);
  table.add_blocking("open_external", host::kMainOnly, open_external);
  table.add_blocking("open_log_directory", host::kMainOnly, open_log_directory);
  table.add_sync("log_directory", host::kMainOnly, log_directory);
  table.add_blocking("take_crash_recovery", host::kMainOnly, take_crash_recovery);
}

}  // namespace qm
