#pragma once

// The command table: name -> handler. A handler runs in one of four ways:
//   kSync      inside the dispatcher call, on the event-loop thread; it must
//              never wait (the loop also draws the windows);
//   kBlocking  on the runtime's blocking pool (files, processes, try-locks);
//   kNetwork   on the runtime's network pool: bodies that wait on remote
//              peers (downloads), which must never hold blocking threads;
//   kAsync     as a coroutine on the runtime's io_context: bodies that wait
//              without a thread (for a lock, a dialog) and hand their work
//              to a pool. The body function itself is called inside
//              dispatch, on the transport's thread; whatever it does before
//              returning its coroutine happens there, before any queue.
// The body sees the runtime in `call.runtime`. Whatever happens, the call's
// responder answers exactly once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "host/invoke.h"

namespace qm::host {

class Runtime;

enum class CommandKind { kSync, kBlocking, kNetwork, kAsync };

// A body answers a Json, or an OrderedJson where the answer's member order
// is part of its contract.
using CommandBody = std::function<Result<OutgoingJson>(Invoke& call)>;
using AsyncCommandBody = std::function<boost::asio::awaitable<Result<OutgoingJson>>(Invoke& call)>;
using AsyncJsonCommandBody = std::function<boost::asio::awaitable<Result<Json>>(Invoke& call)>;
using AsyncOrderedCommandBody = std::function<boost::asio::awaitable<Result<OrderedJson>>(Invoke& call)>;

struct Command {
  CommandKind kind;
  CommandBody body;             // kSync, kBlocking and kNetwork
  AsyncCommandBody async_body;  // kAsync
};

class CommandTable {
 public:
  // Adding a name twice is a programming error and aborts start-up.
  void add_sync(std::string name, CommandBody body);
  void add_blocking(std::string name, CommandBody body);
  void add_network(std::string name, CommandBody body);
  void add_async(std::string name, AsyncCommandBody body);
  // The same for a body that answers a plain Json. The body is still called
  // inside dispatch, so whatever it does before its first wait happens there.
  void add_async(std::string name, AsyncJsonCommandBody body);
  void add_async(std::string name, AsyncOrderedCommandBody body);

  // Null for an unknown name; the lookup allocates nothing.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  std::vector<std::string_view> names() const;

  // Runs the call. False, with the call untouched, when the name is unknown;
  // the caller then answers "Command <name> not found".
  bool dispatch(Invoke& call, Runtime& runtime) const;

 private:
  void add(std::string name, Command command);
  std::map<std::string, Command, std::less<>> commands_;
};

std::string not_found_text(std::string_view name);

}  // namespace qm::host
