/*
 * Binds the subscription command names to their handlers and holds the handlers that pass text to
 * a converter or checker. Each handler here first pulls its string argument from the call, and a
 * missing one ends the command with that error before any work starts. Validation goes through a
 * variant that takes the check as a parameter, so the logging of refusals is shared whichever
 * check runs.
 */
#include "subscriptions/subscriptions_commands.h"

#include <string>
#include <utility>

#include "base/log_buffer.h"
#include "host/args.h"
#include "host/state_store.h"
#include "sidecar/conversion.h"

namespace qm {

Result<Json> convert_subscription(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string raw, host::arg<std::string>(call, "raw"));
  ASSIGN_OR_RETURN(std::string text, convert_subscription_blocking(raw));
  // The answer is a JSON string, not an object: converter output [{"tag":"a"}] comes back as the
  // text {"outbounds":[{"tag":"a"}]}, which the caller must parse itself.
  return Json(std::move(text));
}

Result<Json> validate_subscription(host::Invoke& call) {
  return validate_subscription_with(call, validate_subscription_blocking);
}

Result<Json> validate_subscription_with(host::Invoke& call, const ConfigCheck& check) {
  ASSIGN_OR_RETURN(std::string config, host::arg<std::string>(call, "config"));
  Status checked = check(config);
  if (checked) return Json(nullptr);
  // The Logs page keeps why an import was refused (the core's own reason
  // among them) after the dialog that showed it has closed.
  if (std::shared_ptr<LogBuffer> logs = call.state ? call.state->get<LogBuffer>() : nullptr) {
    // Has to come before the return below, which moves the error out and would leave no text to
    // log.
    append_log_line(*logs, checked.error().text());
  }
  return std::unexpected(std::move(checked.error()));
}

Result<Json> check_subscription_nodes(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string config, host::arg<std::string>(call, "config"));
  return subscription_node_faults(config);
}

// The two handlers that return an awaitable go through add_async; those returning a plain Result
// occupy a pool thread until done.
void register_subscriptions_commands(host::CommandTable& table) {
  table.add_async("fetch_subscription", host::kMainOnly, fetch_subscription);
  table.add_network("fetch_subscription_details", host::kMainOnly, fetch_subscription_details);
  table.add_network("fetch_provider", host::kMainOnly, fetch_provider);
  table.add_blocking("save_subscriptions", host::kMainOnly, save_subscriptions);
  table.add_blocking("activate_subscription", host::kMainOnly, activate_subscription);
  table.add_blocking("load_subscriptions", host::kMainOnly, load_subscriptions);
  table.add_async("import_custom_rules", host::kMainOnly, import_custom_rules);
  table.add_blocking("convert_subscription", host::kMainOnly, convert_subscription);
  table.add_blocking("validate_subscription", host::kMainOnly, validate_subscription);
  table.add_blocking("check_subscription_nodes", host::kMainOnly, check_subscription_nodes);
}

}  // namespace qm
