/*
 * Serves the main window's reads and writes of single client settings, and enters the shell's
 * commands in the command table. A handler first takes its managed state and arguments from the
 * call, and the first one that fails ends it before anything is written. A write runs as a
 * callback inside StateRevisions, which yields the revision that is then announced to the pages
 * and returned to the caller.
 */
#include "shell/shell_commands.h"

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/app.h"
#include "host/args.h"
#include "host/state_revisions.h"
#include "platform/set_aside.h"
#include "settings/settings_store.h"
#include "shell/log_commands.h"

namespace qm {

Result<Json> get_client_setting(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> store, host::state<SettingsStore>(call, "store"));
  ASSIGN_OR_RETURN(std::string key, host::arg<std::string>(call, "key"));
  ASSIGN_OR_RETURN(std::optional<Json> value, settings_store_get(*store, key));
  // A key without a value is no error: the page gets null, just as it would for a stored null.
  return value ? std::move(*value) : Json(nullptr);
}

namespace {

// Picks the document whose revision a write moves and under which it is announced. A key not named
// here falls to the client settings, so one that belongs to another document needs its own case.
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
  ASSIGN_OR_RETURN(std::optional<Json> set_aside, host::optional_arg<Json>(call, "setAside"));
  // The argument is taken as plain JSON, so its shape is checked here, before the conversion to a
  // vector below. An empty list passes and counts as nothing to set aside.
  if (set_aside && !set_aside->is_array()) {
    return fail(host::invalid_argument(call.cmd, "setAside", host::argument_kind(keys::kArgumentKindList), "not a list"));
  }
  RETURN_IF_ERROR(validate_settings_key(key));
  host::StateDocument document = setting_document(key);
  // Declared outside the callback because the answer needs it afterwards; it stays empty when
  // nothing was set aside.
  std::optional<SetAside> kept;
  ASSIGN_OR_RETURN(std::uint64_t revision, revisions->change(document, basis, [&]() -> Status {
                     // The entries the page could not use leave the value only
                     // once they are in the copy beside the file; when they
                     // cannot be kept, the value stays as it was.
                     if (set_aside && !set_aside->empty()) {
                       SetAsideOptions options;
                       options.reason = "an entry of \"" + key + "\" the client could not use";
                       ASSIGN_OR_RETURN(kept, set_records_aside(store->path(), set_aside->get<std::vector<Json>>(), options));
                     }
                     // The value is moved out, so the callback can store it only once.
                     Status stored = settings_store_set(*store, key, std::move(value));
                     // By now the copy exists although the write failed, so the error is rebuilt
                     // to take account of it.
                     if (!stored && kept) return fail(refusal_after_set_aside(std::move(stored.error()), *kept));
                     return stored;
                   }));
  // Reached only once the change succeeded. A call without an app skips the announcement but still
  // gets its revision.
  if (call.app) host::announce_state(call.app->events(), document, revision, Json{{"key", key}});
  Json answer{{"revision", revision}};
  if (kept) answer["setAside"] = Json{{"count", kept->count}, {"file", kept->path.string()}};
  return answer;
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
