#pragma once

// The shell's own commands, each registered with the windows that may call
// it (the main window): the log and link commands (log_commands.h),
// take_crash_recovery (crash_recovery.h), and the front end's lasting
// settings.

#include "base/json.h"
#include "base/result.h"
#include "host/command_table.h"
#include "host/invoke.h"

namespace qm {

void register_shell_commands(host::CommandTable& table);

// get_client_setting {key} -> the value or null; set_client_setting {key,
// value, basis?} -> {"revision"} (blocking: the store writes its file).
// Both use the managed SettingsStore ("store"; settings/settings_store.h).
// A set is a change of one document every page shows
// (host/state_revisions.h), announced with {"key"}: "customRuleSets" is the
// user's rule sets ("state://rule-sets"), "activeSubscriptionId" part of
// the subscriptions ("state://subscriptions"), every other key the client
// settings ("state://settings"). `basis`, when given, is the revision of
// that document the page showed ("native.stateChanged" when another page
// changed it since). `setAside`, when given, is a list of entries of the
// stored value the page could not use and leaves out of `value`: they are
// added to the kept copy beside the settings file (platform/set_aside.h)
// before the value is written, and the answer names it as {"setAside":
// {"count", "file"}}; when they cannot be kept nothing is written.
Result<Json> get_client_setting(host::Invoke& call);
Result<Json> set_client_setting(host::Invoke& call);

// state_revisions (sync) -> {"subscriptions", "profile", "settings",
// "ruleSets", "network"}: the revision of every document, which a page
// reads before the documents themselves (managed host::StateRevisions).
Result<Json> state_revisions(host::Invoke& call);

// take_crash_recovery (blocking): true at most once per client start, when
// the watchdog relaunched it after a crash with a connection wanted, no core
// runs yet, and no core of an earlier run is still hosted by the TUN
// service. The flag is consumed by the first call whatever the answer. The
// connection record's lock is held only to look at the record, never during the wait.
Result<Json> take_crash_recovery(host::Invoke& call);

}  // namespace qm
