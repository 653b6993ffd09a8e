/*
 * Serves one accepted client: waits for its first bytes, looks up the client's process if the
 * configuration asks for it, and picks the SOCKS5 or the HTTP proxy code.
 */
#include "inbound.h"

#include "core_log.h"
#include "process_lookup.h"
#include "proxy_protocols.h"

namespace qm::core {

namespace {

constexpr auto kFirstByteLimit = std::chrono::seconds(30);

}  // namespace

net::awaitable<void> serve_mixed_client(CoreState& state, const Inbound& inbound, tcp::socket client) {
  ErrorCode ec;
  SessionContext context{state, inbound, client.remote_endpoint(ec), client.local_endpoint(ec), {}};
  if (ec) co_return;
  client.set_option(tcp::no_delay(true), ec);
  BufferedStream in(client);
  if (co_await in.fill(kFirstByteLimit) || in.buffer().empty()) co_return;
  if (state.config.find_process) {
    context.process_path = state.processes.find_path(context.peer, context.local).value_or("");
  }
  // Looks at the byte but leaves it in the buffer, because the chosen protocol reads its message
  // from the start.
  unsigned char first = static_cast<unsigned char>(in.buffer()[0]);
  if (first == 0x05) {
    co_await serve_socks5(context, client, in);
  } else if (first == 0x04) {
    log_warn("[{}] SOCKS4 is not served; closing", inbound.tag);
  } else {
    co_await serve_http_proxy(context, client, in);
  }
}

}  // namespace qm::core
