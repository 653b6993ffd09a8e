#pragma once

// The HTTP client of net/http_client.h as coroutines on an I/O context:
// curl's sockets and timers are watched by the context itself, so a request
// waiting for its peer holds no thread, and any number of clients share the
// context's one thread. Requests are set up exactly as Client's (the same
// proxy, trust, address and header rules), and a client keeps its
// connections between its requests as Client does.
//
// For exchanges whose callbacks do little (delay probes, the core's
// controller): the body and header callbacks run on the context's thread,
// so a transfer that moves a lot of data, or a sink that does much with
// each piece, belongs on Client and a pool instead.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace qm::http {

// Requests one after another (never two at once).
// REQUIRES: made, awaited and destroyed on `executor`, which runs one handler
// at a time (an io_context run by one thread, or a strand of one).
class AsyncClient {
 public:
  explicit AsyncClient(boost::asio::any_io_executor executor);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // As Client::perform, except that a redirect is always the answer.
  // `timeout` bounds the whole request, and the head and idle time-outs
  // fail it as Client's do. A caller that is cancelled while it waits gets
  // an aborted failure; the transfer is dropped.
  boost::asio::awaitable<Outcome> perform(Request request);

  // From any thread: the transfer in progress ends at once as an aborted
  // failure, and so does every later request of this client.
  void abort();
  bool aborted() const;

  struct Driver;

 private:
  std::shared_ptr<Driver> driver_;
};

}  // namespace qm::http
