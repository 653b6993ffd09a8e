#include <memory>

#include "base/message_keys.h"
#include "host/args.h"
#include "host/command_table.h"
#include "system_tools/dns_flush.h"
#include "system_tools/lan_addresses.h"
#include "system_tools/port_commands.h"
#include "system_tools/proxy_diagnostics.h"
#include "system_tools/system_tools.h"
#include "system_tools/tun_install.h"

namespace qm {

namespace {

// The key file's path is the Core's; the set-up sets it.
Result<std::filesystem::path> key_file_of(CoreLock& core) {
  CoreGuard locked = core.lock();
  if (locked.poisoned()) return fail(kPoisonedLockText);
  if (!locked->tun_key_path) return fail(keys::kAppDirNotFound);
  return *locked->tun_key_path;
}

using ServiceTask = Result<TunServiceStatus> (*)(const std::filesystem::path&, CoreLock&, const SystemTools&);

// Install and uninstall: the key file's path, the task, its status as JSON.
Result<Json> run_service_task(host::Invoke& call, ServiceTask task) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  ASSIGN_OR_RETURN(std::filesystem::path key_file, key_file_of(*core));
  ASSIGN_OR_RETURN(TunServiceStatus status, task(key_file, *core, *tools));
  return serialize_tun_service_status(status);
}

Result<Json> install_tun_service(host::Invoke& call) { return run_service_task(call, install_tun_service_task); }
Result<Json> uninstall_tun_service(host::Invoke& call) { return run_service_task(call, uninstall_tun_service_task); }

Result<Json> tun_service_status(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  ASSIGN_OR_RETURN(std::filesystem::path key_file, key_file_of(*core));
  return serialize_tun_service_status(read_tun_service_status(*tools->tun_service, key_file));
}

Result<Json> proxy_diagnostics(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  if (!tools->internet_settings) return fail(keys::kSystemProxyUnavailable);
  ASSIGN_OR_RETURN(std::string key, proxy_diagnostics_task(*tools->internet_settings));
  return Json(key);
}

Result<Json> flush_dns_cache(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  RETURN_IF_ERROR(flush_dns_cache_task(*tools->elevator, DnsFlushSetup{}));
  return Json(nullptr);
}

Result<Json> inspect_proxy_port(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<Reclaimer> reclaimer, host::state<Reclaimer>(call, "reclaimer"));
  return inspect_proxy_port_task(*core, *reclaimer);
}

Result<Json> release_proxy_port(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string token, host::arg<std::string>(call, "token"));
  ASSIGN_OR_RETURN(std::shared_ptr<CoreLock> core, host::state<CoreLock>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<Reclaimer> reclaimer, host::state<Reclaimer>(call, "reclaimer"));
  return release_proxy_port_task(*core, *reclaimer, token);
}

Result<Json> get_lan_addresses(host::Invoke&) {
  ASSIGN_OR_RETURN(std::vector<LanAddress> addresses, read_lan_addresses());
  return serialize_lan_addresses(addresses);
}

}  // namespace

void register_system_tools_commands(host::CommandTable& table) {
  table.add_blocking("install_tun_service", install_tun_service);
  table.add_blocking("uninstall_tun_service", uninstall_tun_service);
  table.add_blocking("tun_service_status", tun_service_status);
  table.add_blocking("proxy_diagnostics", proxy_diagnostics);
  table.add_blocking("flush_dns_cache", flush_dns_cache);
  table.add_blocking("inspect_proxy_port", inspect_proxy_port);
  table.add_blocking("release_proxy_port", release_proxy_port);
  table.add_blocking("get_lan_addresses", get_lan_addresses);
}

}  // namespace qm
