/*
 * Opens a TCP listening socket and turns each accepted connection into a session coroutine. Call
 * listen() first and start() only once it has succeeded; start() then launches the accept loop,
 * which waits on the same acceptor that listen() opened. The object must be owned by a shared_ptr,
 * because the loop takes shared ownership of it. close() ends the loop through the acceptor's
 * state, without a flag of its own.
 */
#include "listener.h"

#include "spawn_logged.h"

namespace qm::core {

Listener::Listener(net::any_io_executor executor, std::string name, SessionStarter starter)
    : executor_(executor), name_(std::move(name)), starter_(std::move(starter)), acceptor_(executor) {}

// The steps share `ec`, and each runs only if the ones before succeeded, so the message reports
// the first failure. With port 0 the system picks a free port, which local_endpoint() then
// reports.
Status Listener::listen(const std::string& host, std::uint16_t port) {
  ErrorCode ec;
  auto address = host == "localhost" ? net::ip::make_address("127.0.0.1") : net::ip::make_address(host, ec);
  if (ec) return fail("listen.badAddress", host);
  tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  // Must come before bind(), which is where the system consults the option; it lets a restarted
  // process take a port whose old connections are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen.failed", name_ + " on " + host + ":" + std::to_string(port) + ": " + ec.message());
  return {};
}

void Listener::start() { spawn_logged(executor_, accept_loop(), name_ + " accept loop"); }

void Listener::close() {
  ErrorCode ignored;
  acceptor_.close(ignored);
}

// Gives a default-constructed endpoint instead of throwing when the acceptor isn't open.
tcp::endpoint Listener::local_endpoint() const {
  ErrorCode ec;
  return acceptor_.local_endpoint(ec);
}

net::awaitable<void> Listener::accept_loop() {
  // Keeps the listener, and so the acceptor and starter, alive while the loop is suspended, even
  // if the owner has let go.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // Closing cancels a pending accept with operation_aborted. The is_open() test covers a close
    // that came at another moment, such as during the sleep below or just after an accept
    // completed; in that last case the new socket is dropped without a session.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Running out of descriptors must not spin the loop.
      log_warn("{}: accept failed: {}", name_, ec.message());
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The socket moves into the session, and the loop goes straight back to accepting without
    // waiting for that session to end.
    spawn_logged(executor_, starter_(std::move(socket)), name_ + " session");
  }
}

}  // namespace qm::core
