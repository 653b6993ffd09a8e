// lan_refresh_devices, lan_scan_subnet and lan_add_manual_device. Each feeds
// the device table, whose changes reach the page as "lan://devices".

#include "base/message_keys.h"
#include "host/args.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"
#include "lan_discovery/scan.h"

namespace qm::lan {

namespace {

namespace asio = boost::asio;

// One announcement now (when discovery runs) and the current list again.
asio::awaitable<Result<Json>> lan_refresh_devices(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  service->refresh_devices();
  co_return Json(nullptr);
}

// Every other host of each usable interface's /24 on port 53317; answers
// once every probe has ended.
asio::awaitable<Result<Json>> lan_scan_subnet(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  co_await service->scan_subnet();
  co_return Json(nullptr);
}

// An IP address with or without a port; a host name is never looked up.
asio::awaitable<Result<Json>> lan_add_manual_device(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string addr, lan_arg<std::string>(call, "addr"));
  if (!parse_manual_address(addr)) co_return fail(keys::kLanInvalidAddress);
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  CO_ASSIGN_OR_RETURN(PeerDevice device, co_await service->add_manual_device(addr));
  co_return lan_json(device);
}

}  // namespace

void register_lan_discovery_commands(host::CommandTable& table) {
  add_lan_command(table, "lan_refresh_devices", host::kMainOnly, lan_refresh_devices);
  add_lan_command(table, "lan_scan_subnet", host::kMainOnly, lan_scan_subnet);
  add_lan_command(table, "lan_add_manual_device", host::kMainOnly, lan_add_manual_device);
}

}  // namespace qm::lan
