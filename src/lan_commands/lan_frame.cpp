#include "lan_commands/lan_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  table.add_async(std::move(name), windows, [body](host::Invoke& call) -> asio::awaitable<Result<Json>> {
    // The body blocks one thread of the LAN pool; the call's own coroutine
    // waits without holding an io thread and resumes there with the answer.
    co_return co_await asio::co_spawn(
        call.runtime->lan(), [body, &call]() -> asio::awaitable<Result<Json>> { co_return host::run_guarded(body, call); },
        asio::use_awaitable);
  });
}

Result<std::shared_ptr<LanTransferState>> lan_state_of(const host::Invoke& call) {
  return host::state<LanTransferState>(call, "state");
}

Result<std::shared_ptr<LanService>> lan_service_of(const host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  return lan_value(call, state->service());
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
