/*
 * Turns front-end calls into availability checks, cancels and report saves. Each handler that
 * takes arguments reads them before it looks up managed objects, and a failed read returns at
 * once, so a bad call starts no check and opens no dialog. Both check commands end in as_json and
 * so give the front end the same batch shape. They share one managed UnlockChecks with
 * unlock_cancel, which is how a cancel reaches a check begun by another call.
 */
#include "checks/checks_commands.h"

#include "checks/check_runs.h"
#include "checks/quality_report.h"
#include "host/args.h"
#include "host/runtime.h"
#include "platform/file_dialog.h"

namespace qm::checks {

namespace {

// An error moves through unchanged, and `batch` is dereferenced only after the test above has
// shown it holds a value.
Result<Json> as_json(Result<UnlockBatch> batch) {
  if (!batch) return fail(std::move(batch).error());
  return batch->to_json();
}

Result<Json> unlock_check(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string node_id, host::arg<std::string>(call, "nodeId"));
  ASSIGN_OR_RETURN(std::vector<std::string> services, host::arg<std::vector<std::string>>(call, "services"));
  ASSIGN_OR_RETURN(bool refresh, host::arg<bool>(call, "refresh"));
  // The local shared_ptrs keep the managed objects alive until check_connection returns, since it
  // gets them as plain references.
  ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(std::shared_ptr<UnlockChecks> checks, host::state<UnlockChecks>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<Endpoints> endpoints, host::state<Endpoints>(call, "endpoints"));
  return as_json(checks->check_connection(*connection, *endpoints, node_id, services, refresh, call.runtime->network()));
}

Result<Json> probe_unlock(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string session, host::arg<std::string>(call, "session"));
  ASSIGN_OR_RETURN(std::string tag, host::arg<std::string>(call, "tag"));
  ASSIGN_OR_RETURN(std::vector<std::string> services, host::arg<std::vector<std::string>>(call, "services"));
  // Two different types are asked for under the same name "state" here: the type selects the
  // object, as objects are managed without a name.
  ASSIGN_OR_RETURN(std::shared_ptr<probing::ProbeRegistry> probes, host::state<probing::ProbeRegistry>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<UnlockChecks> checks, host::state<UnlockChecks>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<Endpoints> endpoints, host::state<Endpoints>(call, "endpoints"));
  return as_json(checks->check_probe_node(*probes, *endpoints, session, tag, services, call.runtime->network()));
}

Result<Json> unlock_cancel(host::Invoke& call) {
  // A missing UnlockChecks is passed over, so this command answers null whether or not there was
  // anything to cancel.
  if (auto checks = host::state<UnlockChecks>(call, "state")) (*checks)->cancel();
  return Json(nullptr);
}

// The front end sends the image as an array of byte values.
Result<std::string> png_bytes(const host::Invoke& call) {
  ASSIGN_OR_RETURN(Json value, host::arg<Json>(call, "png"));
  // A wrong item is a wrong list: the page sends the bytes as one.
  auto refuse = [&](std::string reason) {
    return fail(host::invalid_argument(call.cmd, "png", host::argument_kind(keys::kArgumentKindList), reason));
  };
  if (!value.is_array()) return refuse("invalid type: " + host::describe_json_type(value) + ", expected a sequence");
  std::string bytes;
  bytes.reserve(value.size());
  for (const Json& item : value) {
    // Json built from C++ int literals holds 137 as a signed number, so non-negative signed
    // integers count as well. A float such as 12.0 does not.
    bool byte = item.is_number_unsigned() || (item.is_number_integer() && item.get<std::int64_t>() >= 0);
    // `!byte` has to come first: reading a string item as a number would throw.
    if (!byte || item.get<std::uint64_t>() > 255) {
      return refuse("invalid value: " + host::describe_json_type(item) + ", expected u8");
    }
    // Where char is signed, 137 turns negative but keeps its bits, 0x89, which is what the
    // signature check compares.
    bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
  }
  return bytes;
}

Result<Json> save_quality_report_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string png, png_bytes(call));
  ASSIGN_OR_RETURN(std::shared_ptr<platform::FileDialog> dialog, host::state<platform::FileDialog>(call, "app"));
  ASSIGN_OR_RETURN(bool saved, save_quality_report(*dialog, png));
  return Json(saved);
}

}  // namespace

// The checks use the network and the save can wait up to an hour for its dialog, so these are
// added as blocking; unlock_cancel just makes one call and is added as sync.
void register_checks_commands(host::CommandTable& table) {
  table.add_blocking("unlock_check", host::kMainOnly, unlock_check);
  table.add_blocking("probe_unlock", host::kMainOnly, probe_unlock);
  table.add_sync("unlock_cancel", host::kMainOnly, unlock_cancel);
  table.add_blocking("save_quality_report", host::kMainOnly, save_quality_report_command);
}

void manage_checks(host::AppBuilder& builder) { builder.manage(std::make_shared<UnlockChecks>()); }

void shutdown_checks(UnlockChecks* checks) {
  if (checks) checks->shutdown();
}

}  // namespace qm::checks
