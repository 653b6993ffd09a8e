// lan_pair, lan_respond_pair, lan_sync_pull, lan_respond_sync, lan_unpair and
// lan_list_trusted. The asking commands reach only devices of the device
// table, pinned to the fingerprint they were listed under.

#include "host/args.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"

namespace qm::lan {

namespace {

namespace asio = boost::asio;

// Waits for the peer's user; 200 trusts the peer here as well.
asio::awaitable<Result<Json>> lan_pair(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string fingerprint, lan_arg<std::string>(call, "fingerprint"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  LanStatus paired = co_await service->pair_with(fingerprint);
  CO_RETURN_IF_ERROR(lan_status(call, paired));
  co_return Json(nullptr);
}

Result<Json> lan_respond_pair(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string request, lan_arg<std::string>(call, "request"));
  ASSIGN_OR_RETURN(bool accept, lan_arg<bool>(call, "accept"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  RETURN_IF_ERROR(lan_status(call, service->respond_pair(request, accept)));
  return Json(nullptr);
}

// The peer's payload, unchanged.
asio::awaitable<Result<Json>> lan_sync_pull(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string fingerprint, lan_arg<std::string>(call, "fingerprint"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  LanResult<std::string> pulled = co_await service->sync_pull(fingerprint);
  CO_ASSIGN_OR_RETURN(std::string payload, lan_value(call, std::move(pulled)));
  co_return Json(std::move(payload));
}

// `payload` is required even with a refusal (the page sends "").
asio::awaitable<Result<Json>> lan_respond_sync(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string request, lan_arg<std::string>(call, "request"));
  CO_ASSIGN_OR_RETURN(bool accept, lan_arg<bool>(call, "accept"));
  CO_ASSIGN_OR_RETURN(std::string payload, lan_arg<std::string>(call, "payload"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  CO_RETURN_IF_ERROR(lan_status(call, service->respond_sync(request, accept, accept ? std::move(payload) : "")));
  co_return Json(nullptr);
}

Result<Json> lan_unpair(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string fingerprint, lan_arg<std::string>(call, "fingerprint"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  RETURN_IF_ERROR(lan_status(call, service->untrust(fingerprint)));
  return Json(nullptr);
}

// Most recently seen first; a store failure lists nothing.
Result<Json> lan_list_trusted(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  return lan_json_list(service->list_trusted());
}

}  // namespace

// An accepted pairing is answered once the store holds the peer (up to
// 10 s); unpairing and the trusted list are the store's.
void register_lan_peer_commands(host::CommandTable& table) {
  add_lan_command(table, "lan_pair", host::kMainOnly, lan_pair);
  add_lan_blocking(table, "lan_respond_pair", host::kMainOnly, lan_respond_pair);
  add_lan_command(table, "lan_sync_pull", host::kMainOnly, lan_sync_pull);
  add_lan_command(table, "lan_respond_sync", host::kMainOnly, lan_respond_sync);
  add_lan_blocking(table, "lan_unpair", host::kMainOnly, lan_unpair);
  add_lan_blocking(table, "lan_list_trusted", host::kMainOnly, lan_list_trusted);
}

}  // namespace qm::lan
