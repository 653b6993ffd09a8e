/*
 * Finds out who holds the proxy port and, in a second call, ends those processes. An inspection
 * stores the listeners it found together with a fresh token in the Reclaimer; a release takes that
 * record out, compares it with the request and with the listeners of the moment, and only then
 * ends anything. The two task functions wrap these steps: they demand an idle or failed connection
 * with a profile, and take port and address from its network settings. A release therefore needs a
 * preceding inspection, and each inspection replaces the one before.
 */
#include "system_tools/port_commands.h"

#include <algorithm>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "connection/proxy_conflict.h"
#include "platform/random.h"
#include "sidecar/sidecar_locator.h"

namespace qm {

namespace {

using platform::PortListener;

Json port_value(std::uint16_t port) { return Json(port); }

bool same_processes(const PortListener& listener, const std::vector<PortListener>& among) {
  return std::any_of(among.begin(), among.end(), [&](const PortListener& l) { return l.same_process(listener); });
}

// Steps 1 to 3 of both commands, with the connection held.
Status check_idle_core(const ConnectionHold& core) {
  if (core.poisoned()) return fail(keys::kConnectionBusy);
  if (core.phase() != ConnectionState::kIdle && core.phase() != ConnectionState::kFailed) {
    return fail(keys::kConnectionBusy);
  }
  if (!core.profile_path()) return fail(keys::kImportSubscriptionFirst);
  return {};
}

}  // namespace

Json serialize_port_inspection(const PortInspection& inspection) {
  Json listeners = Json::array();
  for (const PortListener& l : inspection.listeners) listeners.push_back({{"pid", l.pid}, {"name", l.name}});
  return Json{{"port", inspection.port}, {"token", inspection.token}, {"listeners", std::move(listeners)}};
}

Result<std::optional<PortInspection>> check_port_owner(Reclaimer& reclaimer, std::uint16_t port,
                                                       const std::string& listen_address,
                                                       const ProtectionContext& context, MonotonicTime now) {
  auto pending = reclaimer.pending.lock();
  if (pending.poisoned()) return fail(keys::kConnectionBusy);
  // Cleared before any check, so an inspection that ends early leaves no older token usable.
  pending->reset();
  if (port < 1024) return fail(keys::kSettingsPortInvalid);
  if (platform::port_is_bindable(port, listen_address)) return std::optional<PortInspection>();

  std::vector<PortListener> others = platform::list_port_owners(port, listen_address);
  std::erase_if(others, [](const PortListener& l) { return is_own_process_name(l.name); });
  // Nothing left can mean that only our own processes listen or that no listener could be named,
  // and the erase has removed the difference. A second listing tells them apart: one of our names
  // in it means there is nothing to release, otherwise the owner is unknown.
  if (others.empty()) {
    std::vector<PortListener> again = platform::list_port_owners(port, listen_address);
    if (std::any_of(again.begin(), again.end(), [](const PortListener& l) { return is_own_process_name(l.name); })) {
      return std::optional<PortInspection>();
    }
    return fail_with(keys::kPortOwnerUnknown, {{"port", port_value(port)}});
  }
  // One protected listener refuses the whole inspection, as ending the others would still leave
  // the port taken.
  if (std::any_of(others.begin(), others.end(), [&](const PortListener& l) { return is_protected_process(l, context); })) {
    return fail_with(keys::kPortOwnerProtected, {{"port", port_value(port)}});
  }
  PortInspection inspection{port, platform::random_hex(16), others};
  *pending = PendingRelease{port, listen_address, inspection.token, others, now};
  return std::optional<PortInspection>(std::move(inspection));
}

Result<std::vector<platform::ProcessId>> reclaim_proxy_port(Reclaimer& reclaimer, std::uint16_t port,
                                                            const std::string& listen_address, const std::string& token,
                                                            const ProtectionContext& context, MonotonicTime now,
                                                            const std::optional<OwnCore>& own_core) {
  std::optional<PendingRelease> pending;
  {
    // The lock covers only the exchange, not the slow ending of processes. The exchange empties
    // the slot before anything is compared, so even a wrong token uses up the inspection.
    auto slot = reclaimer.pending.lock();
    if (slot.poisoned()) return fail(keys::kConnectionBusy);
    pending = std::exchange(*slot, std::nullopt);
  }
  bool same_token = pending && pending->token.size() == token.size() && equal_secret(pending->token, token);
  // The age limit is inclusive: a token exactly 120 s old still passes. A missing record is tested
  // first, which keeps the later dereferences valid.
  if (!pending || !same_token || pending->port != port || pending->listen_address != listen_address ||
      now - pending->inspected_at > kPortTokenLifetime) {
    return fail(keys::kPortConflictChanged);
  }
  // Only newcomers refuse the release. With processes A and B inspected, finding A alone is fine,
  // but finding A and C is not, since nobody agreed to end C. Our own processes are passed over
  // because the inspection never recorded them.
  for (const PortListener& current : platform::list_port_owners(port, listen_address)) {
    if (!is_own_process_name(current.name) && !same_processes(current, pending->listeners)) {
      return fail(keys::kPortConflictChanged);
    }
  }
  std::vector<platform::ProcessId> ended = terminate_process(port, listen_address, pending->listeners, context);
  // Our own core is not among the pending listeners, so a leftover one needs this separate step,
  // and its pids join the answer.
  if (own_core) {
    std::vector<platform::ProcessId> own =
        reclaim_port_from_own_core(port, listen_address, own_core->exe, own_core->record_file);
    ended.insert(ended.end(), own.begin(), own.end());
  }
  // Success is judged by the port, not by the pids: if the listeners had already gone, the list
  // may be empty and the release still succeeds.
  if (!platform::port_is_bindable(port, listen_address)) {
    return fail_with(keys::kPortReleaseFailed, {{"port", port_value(port)}});
  }
  return ended;
}

Result<Json> inspect_proxy_port_task(ConnectionHold& core, Reclaimer& reclaimer) {
  RETURN_IF_ERROR(check_idle_core(core));
  std::uint16_t port = core.network().proxy_port;
  std::string address(listen_address(core.network()));
  ASSIGN_OR_RETURN(std::optional<PortInspection> inspection,
                   check_port_owner(reclaimer, port, address, current_protection_context(), MonotonicClock::now()));
  // A null answer tells the caller that there is nothing to release, so the conflict scan is not
  // needed.
  if (!inspection) return Json(nullptr);
  // The token stays pending but is never shown while another proxy program
  // is active: ending listeners would not make the connect work.
  ConflictScan scan;
  scan.settings = core.deps().internet_settings;
  if (std::optional<std::string> conflict = start_proxy_conflict_scan(port, scan, *core.deps().tasks).result()) {
    return fail_with(keys::kOtherProxyInUse, {{"detail", Json(*conflict)}});
  }
  return serialize_port_inspection(*inspection);
}

Result<Json> release_proxy_port_task(ConnectionHold& core, Reclaimer& reclaimer, const std::string& token) {
  RETURN_IF_ERROR(check_idle_core(core));
  std::uint16_t port = core.network().proxy_port;
  std::optional<std::filesystem::path> core_exe = core.deps().core_executable;
  if (!core_exe) {
    // A failed lookup is no error here: core_exe stays empty, and the release goes on without the
    // step for our own core.
    if (Result<std::filesystem::path> located = locate_sidecar(kCoreSidecarName)) core_exe = *located;
  }
  std::optional<OwnCore> own_core;
  // Both the executable and the record path are needed; with only one of them, a leftover core is
  // not looked for.
  if (core_exe && core.own_core_record_path()) own_core = OwnCore{*core_exe, *core.own_core_record_path()};
  ASSIGN_OR_RETURN(std::vector<platform::ProcessId> ended,
                   reclaim_proxy_port(reclaimer, port, std::string(listen_address(core.network())), token,
                                      current_protection_context(), MonotonicClock::now(), own_core));
  // Logged only if a process was really ended, not when the port had become free by itself.
  if (!ended.empty()) {
    core.log(message_with_values(keys::kLogProxyPortReclaimed, {{"port", port_value(port)}}));
  }
  return Json(nullptr);
}

}  // namespace qm
