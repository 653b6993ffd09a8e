#pragma once

// A TCP listener with SO_REUSEADDR whose accept loop hands each client to a
// session coroutine. close() stops accepting (the port is released) while
// the sessions already running go on.

#include <functional>
#include <memory>
#include <string>

#include "stream_io.h"

namespace qm::core {

using SessionStarter = std::function<net::awaitable<void>(tcp::socket)>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::any_io_executor executor, std::string name, SessionStarter starter);

  // Binds `host` ("127.0.0.1", "::", "localhost", ...) and `port`.
  Status listen(const std::string& host, std::uint16_t port);
  void start();
  void close();
  tcp::endpoint local_endpoint() const;

 private:
  net::awaitable<void> accept_loop();

  net::any_io_executor executor_;
  std::string name_;
  SessionStarter starter_;
  tcp::acceptor acceptor_;
};

}  // namespace qm::core
