/*
 * Collects the commands of the client's areas into one table and passes incoming calls to it. The
 * table is filled once by the builder, and the handler then looks up each call in the table it is
 * given.
 */
#include "shell/command_registry.h"

#include "checks/checks_commands.h"
#include "connection/connection_commands.h"
#include "desktop/desktop_commands.h"
#include "lan_commands/lan_commands.h"
#include "probing/probing_commands.h"
#include "shell/shell_commands.h"
#include "subscriptions/subscriptions_commands.h"
#include "system_tools/system_tools_commands.h"
#include "traffic/traffic_commands.h"

namespace qm {

std::shared_ptr<const host::CommandTable> build_command_table() {
  auto table = std::make_shared<host::CommandTable>();
  register_shell_commands(*table);
  register_connection_commands(*table);
  register_subscriptions_commands(*table);
  traffic::register_traffic_commands(*table);
  probing::register_probing_commands(*table);
  checks::register_checks_commands(*table);
  register_system_tools_commands(*table);
  desktop::register_desktop_commands(*table);
  lan::register_lan_commands(*table);
  return table;
}

bool app_invoke_handler(const host::CommandTable& table, host::Invoke& call) {
  // The call must already carry its app, because the runtime for the dispatch is taken from it.
  return table.dispatch(call, call.app->runtime());
}

}  // namespace qm
