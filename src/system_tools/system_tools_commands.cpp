/*
 * Connects the system tool commands to the tasks that do the work and registers them by name. The
 * handlers fetch the managed state and arguments they need from the Invoke, run a task and pass
 * its result or error back as the answer. The TUN commands read the connection's published view
 * without holding the connection and run their task on the blocking pool. The two proxy port
 * commands hold the connection while their task runs, and the remaining handlers are plain
 * functions registered as blocking.
 */
#include <memory>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "base/message_keys.h"
#include "connection/connection_hold.h"
#include "connection/connection_view.h"
#include "host/args.h"
#include "host/command_table.h"
#include "host/runtime.h"
#include "system_tools/system_tools_commands.h"
#include "system_tools/dns_flush.h"
#include "system_tools/lan_addresses.h"
#include "system_tools/port_commands.h"
#include "system_tools/proxy_diagnostics.h"
#include "system_tools/system_tools.h"
#include "system_tools/tun_install.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

// The key file's path is the connection's; the set-up sets it.
Result<fs::path> key_file_of(const ConnectionView& connection) {
  // Tested first, so a poisoned record is reported as such and not as a missing directory.
  if (connection.poisoned) return fail(kPoisonedLockText);
  if (!connection.tun_key_path) return fail(keys::kAppDirNotFound);
  return *connection.tun_key_path;
}

using ServiceTask = Result<TunServiceStatus> (*)(const fs::path&, const Status&, const SystemTools&);

// Install and uninstall: the key file's path and what the connection allows
// are read from its published view; the task (an elevated run and the wait
// for the service) then runs on the blocking pool.
boost::asio::awaitable<Result<Json>> run_service_task(host::Invoke& call, ServiceTask task, TunTouch touch) {
  CO_ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  // One snapshot serves both the key path and the permission, so the two describe the same moment
  // even if a new view is published meanwhile.
  std::shared_ptr<const ConnectionView> view = connection->read();
  Result<fs::path> key_file = key_file_of(*view);
  // Not acted on here: the status is handed to the task, which receives it next to the key file.
  // Only a missing key path ends the command before the task starts.
  Status allowed = tun_touch_allowed(*view, touch);
  if (!key_file) co_return fail(std::move(key_file).error());
  // Capturing by reference works because the locals live in this coroutine's frame, which stays
  // suspended at co_await until the task has answered.
  Result<Json> answer = co_await call.runtime->run_blocking([&key_file, &allowed, &tools, task]() -> Result<Json> {
    ASSIGN_OR_RETURN(TunServiceStatus status, task(*key_file, allowed, *tools));
    return serialize_tun_service_status(status);
  });
  co_return answer;
}

// Not a coroutine itself: it passes on the awaitable of run_service_task, which keeps only a
// reference to `call`, so `call` must live until that has finished.
boost::asio::awaitable<Result<Json>> install_tun_service(host::Invoke& call) {
  return run_service_task(call, install_tun_service_task, TunTouch::kInstall);
}
boost::asio::awaitable<Result<Json>> uninstall_tun_service(host::Invoke& call) {
  return run_service_task(call, uninstall_tun_service_task, TunTouch::kUninstall);
}

boost::asio::awaitable<Result<Json>> tun_service_status(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  // The temporary view lives to the end of this statement, and key_file_of returns a copy of the
  // path, so nothing refers to the view afterwards.
  Result<fs::path> key_file = key_file_of(*connection->read());
  if (!key_file) co_return fail(std::move(key_file).error());
  Result<Json> answer = co_await call.runtime->run_blocking([&key_file, &tools]() -> Result<Json> {
    return serialize_tun_service_status(read_tun_service_status(*tools->tun_service, *key_file));
  });
  co_return answer;
}

Result<Json> proxy_diagnostics(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  // The store pointer may be null; that is answered with its own message key, since the task takes
  // a reference.
  if (!tools->internet_settings) return fail(keys::kSystemProxyUnavailable);
  ASSIGN_OR_RETURN(std::string key, proxy_diagnostics_task(*tools->internet_settings));
  return Json(key);
}

Result<Json> flush_dns_cache(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SystemTools> tools, host::state<SystemTools>(call, "tools"));
  RETURN_IF_ERROR(flush_dns_cache_task(*tools->elevator, DnsFlushSetup{}));
  // Success has no value to report, so the answer is JSON null.
  return Json(nullptr);
}

// Both hold the connection throughout; they wait for it without a thread.
boost::asio::awaitable<Result<Json>> inspect_proxy_port(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<Reclaimer> reclaimer, host::state<Reclaimer>(call, "reclaimer"));
  // Named: see host/command_table.h.
  std::function<Result<Json>(ConnectionHold&)> body = [reclaimer](ConnectionHold& hold) {
    return inspect_proxy_port_task(hold, *reclaimer);
  };
  Result<Json> answer = co_await with_connection_hold(call, std::move(body));
  co_return answer;
}

boost::asio::awaitable<Result<Json>> release_proxy_port(host::Invoke& call) {
  // Read before the connection is waited for, so a call with a missing or unusable token is
  // answered at once.
  CO_ASSIGN_OR_RETURN(std::string token, host::arg<std::string>(call, "token"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<Reclaimer> reclaimer, host::state<Reclaimer>(call, "reclaimer"));
  std::function<Result<Json>(ConnectionHold&)> body = [reclaimer, token](ConnectionHold& hold) {
    return release_proxy_port_task(hold, *reclaimer, token);
  };
  Result<Json> answer = co_await with_connection_hold(call, std::move(body));
  co_return answer;
}

Result<Json> get_lan_addresses(host::Invoke&) {
  ASSIGN_OR_RETURN(std::vector<LanAddress> addresses, read_lan_addresses());
  return serialize_lan_addresses(addresses);
}

}  // namespace

// Coroutines are added with add_async and plain functions with add_blocking, so a handler that
// changes its kind must change its registration too. The strings are the names callers use.
void register_system_tools_commands(host::CommandTable& table) {
  table.add_async("install_tun_service", host::kMainOnly, install_tun_service);
  table.add_async("uninstall_tun_service", host::kMainOnly, uninstall_tun_service);
  table.add_async("tun_service_status", host::kMainOnly, tun_service_status);
  table.add_blocking("proxy_diagnostics", host::kMainOnly, proxy_diagnostics);
  table.add_blocking("flush_dns_cache", host::kMainOnly, flush_dns_cache);
  table.add_async("inspect_proxy_port", host::kMainOnly, inspect_proxy_port);
  table.add_async("release_proxy_port", host::kMainOnly, release_proxy_port);
  table.add_blocking("get_lan_addresses", host::kMainOnly, get_lan_addresses);
  // Has no handler: the name is known to the table only as one to refuse.
  table.add_refused("detect_other_proxies");
}

}  // namespace qm
