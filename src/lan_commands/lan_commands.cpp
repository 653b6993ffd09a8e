/*
 * Sends files to a peer as a coroutine command and ties the command groups together into one
 * table. The send command takes its arguments first, so a bad call ends before the service is
 * opened, then awaits the service and answers with its task ids.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "host/args.h"
#include "host/runtime.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_transfer.h"

namespace qm::lan {

namespace {

// Sends the files one after another and answers when every one has ended;
// the transfers are waited for without a thread.
boost::asio::awaitable<Result<Json>> lan_send_files(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string fingerprint, host::arg<std::string>(call, "fingerprint"));
  CO_ASSIGN_OR_RETURN(std::vector<std::string> paths, host::arg<std::vector<std::string>>(call, "paths"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, host::state<LanTransferState>(call, "state"));
  // An already open service is used directly; the blocking pool is needed just for the first
  // opening.
  std::shared_ptr<LanService> service = state->opened();
  if (!service) {
    // Named: see host/command_table.h.
    auto open = [&state] { return state->service(); };
    // The lambda holds `state` by reference, which is sound because the coroutine frame keeps it
    // alive until this co_await resumes.
    LanResult<std::shared_ptr<LanService>> opened = co_await call.runtime->run_blocking(open);
    if (!opened) co_return fail(to_error(opened.error()));
    service = std::move(*opened);
  }
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  LanResult<std::vector<std::string>> sent = co_await service->send_files(fingerprint, std::move(files));
  if (!sent) co_return fail(to_error(sent.error()));
  co_return Json(*sent);
}

}  // namespace

void register_lan_transfer_commands(host::CommandTable& table) {
  table.add_async("lan_send_files", host::kMainOnly, host::AsyncJsonCommandBody(lan_send_files));
}

void register_lan_commands(host::CommandTable& table) {
  register_lan_service_commands(table);
  register_lan_discovery_commands(table);
  register_lan_peer_commands(table);
  register_lan_history_commands(table);
  register_lan_transfer_control_commands(table);
  register_lan_desktop_commands(table);
  register_lan_transfer_commands(table);
}

}  // namespace qm::lan
