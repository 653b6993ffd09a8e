// lan_list_transfers, lan_respond_incoming, lan_pause_transfer,
// lan_resume_transfer and lan_cancel_transfer over the service's task table.

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/args.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"

namespace qm::lan {

namespace {

namespace asio = boost::asio;

// Running, waiting and paused transfers; finished ones are in the history.
asio::awaitable<Result<Json>> lan_list_transfers(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  co_return lan_json_list(service->transfers());
}

// Accepts into `dir` (checked like the receive directory: absolute, a
// folder, writable, none of the client's own) or the receive directory, or
// refuses. A directory that fails the check answers at once and leaves the
// offer waiting, so the user can choose again.
//
// Accepting one offer is consent to that offer only: the sender becomes a
// trusted device (whose later files and texts may arrive without asking)
// only when the page passes `trust` true, which it does for an explicit
// "always accept from this device"; pairing is the other way to trust.
Result<Json> lan_respond_incoming(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string task, lan_arg<std::string>(call, "task"));
  ASSIGN_OR_RETURN(bool accept, lan_arg<bool>(call, "accept"));
  ASSIGN_OR_RETURN(std::optional<std::string> dir, host::optional_arg<std::string>(call, "dir"));
  ASSIGN_OR_RETURN(std::optional<bool> trust, host::optional_arg<bool>(call, "trust"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  std::optional<std::filesystem::path> target;
  if (accept && dir) {
    LanResult<std::filesystem::path> checked = service->check_receive_directory(*dir);
    if (!checked) {
      spdlog::warn("[lan] {}: {}", call.cmd, checked.error().display());
      return fail(keys::kLanSaveDirectoryFailed, checked.error().display());
    }
    target = std::move(*checked);
  }
  RETURN_IF_ERROR(
      lan_status(call, service->respond_incoming(task, accept, std::move(target), accept && trust.value_or(false))));
  return Json(nullptr);
}

asio::awaitable<Result<Json>> lan_pause_transfer(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string task, lan_arg<std::string>(call, "task"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  LanStatus paused = co_await service->pause_transfer(task);
  CO_RETURN_IF_ERROR(lan_status(call, paused));
  co_return Json(nullptr);
}

// Answers when the resumed attempt has ended: null when it completed or
// was paused again.
asio::awaitable<Result<Json>> lan_resume_transfer(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string task, lan_arg<std::string>(call, "task"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  LanStatus resumed = co_await service->resume_transfer(task);
  CO_RETURN_IF_ERROR(lan_status(call, resumed));
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> lan_cancel_transfer(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string task, lan_arg<std::string>(call, "task"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  co_await service->cancel_transfer(task);
  co_return Json(nullptr);
}

}  // namespace

// Answering an offer tries the chosen folder with a file.
void register_lan_transfer_control_commands(host::CommandTable& table) {
  add_lan_command(table, "lan_list_transfers", host::kMainOnly, lan_list_transfers);
  add_lan_blocking(table, "lan_respond_incoming", host::kMainOnly, lan_respond_incoming);
  add_lan_command(table, "lan_pause_transfer", host::kMainOnly, lan_pause_transfer);
  add_lan_command(table, "lan_resume_transfer", host::kMainOnly, lan_resume_transfer);
  add_lan_command(table, "lan_cancel_transfer", host::kMainOnly, lan_cancel_transfer);
}

}  // namespace qm::lan
