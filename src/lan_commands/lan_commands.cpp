#include <filesystem>
#include <string>
#include <vector>

#include "host/args.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_transfer.h"

namespace qm::lan {

namespace {

// Sends the files one after another and answers when every one has ended.
Result<Json> lan_send_files(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string fingerprint, host::arg<std::string>(call, "fingerprint"));
  ASSIGN_OR_RETURN(std::vector<std::string> paths, host::arg<std::vector<std::string>>(call, "paths"));
  ASSIGN_OR_RETURN(auto state, host::state<LanTransferState>(call, "state"));
  LanResult<std::shared_ptr<LanService>> service = state->service();
  if (!service) return fail(to_error(service.error()));
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  LanResult<std::vector<std::string>> sent = (*service)->send_files(fingerprint, files);
  if (!sent) return fail(to_error(sent.error()));
  return Json(*sent);
}

}  // namespace

void register_lan_transfer_commands(host::CommandTable& table) {
  table.add_blocking("lan_send_files", host::kMainOnly, lan_send_files);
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
