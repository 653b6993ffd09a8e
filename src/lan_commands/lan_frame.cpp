/*
 * Registers the LAN command bodies and takes a call from its managed state to the open service.
 * Blocking bodies open the service on their own thread; coroutine bodies first look for one
 * already open and send only a missing open to the pool, through the same function. Service errors
 * are logged with the command's name before being converted.
 */
#include "lan_commands/lan_frame.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/utf8.h"
#include "host/args.h"
#include "host/runtime.h"
#include "host/state_store.h"

namespace qm::lan {

namespace asio = boost::asio;

void add_lan_command(host::CommandTable& table, std::string name, host::Windows windows, LanBody body) {
  table.add_async(std::move(name), windows, host::AsyncJsonCommandBody(body));
}

void add_lan_blocking(host::CommandTable& table, std::string name, host::Windows windows, LanBlockingBody body) {
  table.add_blocking(std::move(name), windows, [body](host::Invoke& call) -> Result<OutgoingJson> { return body(call); });
}

Result<std::shared_ptr<LanTransferState>> lan_state_of(const host::Invoke& call) {
  return host::state<LanTransferState>(call, "state");
}

Result<std::shared_ptr<LanService>> lan_service_of(const host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  // A failed open is logged here, so callers pass the error on without logging it again.
  return lan_value(call, state->service());
}

asio::awaitable<Result<std::shared_ptr<LanService>>> await_lan_service(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  if (std::shared_ptr<LanService> open = state->opened()) co_return open;
  // Named: see host/command_table.h.
  auto opening = [&call] { return lan_service_of(call); };
  // `opening` holds `call` by reference, which works because this coroutine stays suspended,
  // keeping both alive, until the pool has finished.
  co_return co_await call.runtime->run_blocking(opening);
}

Error lan_failure(const host::Invoke& call, const LanError& error) {
  spdlog::warn("[lan] {}: {}", call.cmd, error.display());
  return to_error(error);
}

Status lan_status(const host::Invoke& call, const LanStatus& status) {
  if (!status) return std::unexpected(lan_failure(call, status.error()));
  return {};
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace qm::lan
