#include "inbound.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_log.h"
#include "process_lookup.h"
#include "proxy_protocols.h"

namespace qm::core {

namespace {

constexpr auto kFirstByteLimit = std::chrono::seconds(30);

// The session's coroutine moves to the lookup pool for the search and back to
// its own executor after; nothing else touches the session meanwhile.
net::awaitable<std::string> owning_process(CoreState& state, const SessionContext& context) {
  if (state.lookups == nullptr) co_return find_process_path(context.peer, context.local).value_or("");
  auto home = co_await net::this_coro::executor;
  co_await net::post(net::bind_executor(state.lookups->get_executor(), net::use_awaitable));
  std::string path = find_process_path(context.peer, context.local).value_or("");
  co_await net::post(net::bind_executor(home, net::use_awaitable));
  co_return path;
}

}  // namespace

net::awaitable<void> serve_mixed_client(CoreState& state, const Inbound& inbound, tcp::socket client) {
  ErrorCode ec;
  SessionContext context{state, inbound, client.remote_endpoint(ec), client.local_endpoint(ec), {}};
  if (ec) co_return;
  client.set_option(tcp::no_delay(true), ec);
  BufferedStream in(client);
  if (co_await in.fill(kFirstByteLimit) || in.buffer().empty()) co_return;
  if (state.config.find_process) context.process_path = co_await owning_process(state, context);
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
