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
//
// In a coroutine, what a co_await expression hands over (a body, an
// argument) is a named local, never a temporary: g++ 12 (Debian 12's, which
// builds the client) destroys a temporary with a destructor inside a
// co_await expression twice. The code that keeps to this says
// "named: see host/command_table.h".

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/result.h"
#include "host/invoke.h"
#include "host/permissions.h"

namespace qm::host {

class Runtime;

enum class CommandKind { kSync, kBlocking, kNetwork, kAsync };

// A body answers a Json, or an OrderedJson where the answer's member order
// is part of its contract.
using CommandBody = std::function<Result<OutgoingJson>(Invoke& call)>;
using AsyncCommandBody = std::function<boost::asio::awaitable<Result<OutgoingJson>>(Invoke& call)>;
using AsyncJsonCommandBody = std::function<boost::asio::awaitable<Result<Json>>(Invoke& call)>;
using AsyncOrderedCommandBody = std::function<boost::asio::awaitable<Result<OrderedJson>>(Invoke& call)>;

// Runs a body that answers a Result. One that throws still answers: the
// failure goes to the log in the detail, the page gets a key it can show.
template <class Body>
auto run_guarded(const Body& body, Invoke& call) -> decltype(body(call)) {
  try {
    return body(call);
  } catch (const std::exception& ex) {
    return fail(keys::kCommandFailed, call.cmd + ": " + ex.what());
  } catch (...) {
    return fail(keys::kCommandFailed, call.cmd + ": unknown exception");
  }
}

struct Command {
  CommandKind kind;
  CommandBody body;             // kSync, kBlocking and kNetwork
  AsyncCommandBody async_body;  // kAsync
  // The windows its registration granted it; none where the grants are
  // kept elsewhere (the framework's commands) or no window calls the table
  // (a test's table).
  std::optional<Windows> windows;
};

class CommandTable {
 public:
  // An application command, with the windows that may call it declared
  // beside it: the permission table is produced from these declarations
  // (grants()), so a command and its grant are written in one place.
  void add_sync(std::string name, Windows windows, CommandBody body);
  void add_blocking(std::string name, Windows windows, CommandBody body);
  void add_network(std::string name, Windows windows, CommandBody body);
  void add_async(std::string name, Windows windows, AsyncCommandBody body);
  void add_async(std::string name, Windows windows, AsyncJsonCommandBody body);
  void add_async(std::string name, Windows windows, AsyncOrderedCommandBody body);
  // A name pages may know that has no body and is refused to every window.
  // It is not a command of the table: find() does not know it.
  void add_refused(std::string name);

  // The same without a grant: framework commands, whose grants are the
  // framework's own list, and tests' tables. Adding a name twice (refused
  // names included) is a programming error and aborts start-up.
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
  // Every name whose registration declared its windows, and every refused
  // name, in name order; views into the table.
  std::vector<PermissionEntry> grants() const;

  // Runs the call. False, with the call untouched, when the name is unknown;
  // the caller then answers "Command <name> not found".
  bool dispatch(Invoke& call, Runtime& runtime) const;

 private:
  void add(std::string name, Command command);
  void add_async_body(std::string name, std::optional<Windows> windows, AsyncCommandBody body);
  template <class Body>
  void add_async_answer(std::string name, std::optional<Windows> windows, Body body);
  std::map<std::string, Command, std::less<>> commands_;
  std::set<std::string, std::less<>> refused_;
};

std::string not_found_text(std::string_view name);

// Hands the arguments of a call that a large frame carried (Invoke::
// large_frame) to the blocking pool to be freed there; other calls keep
// theirs. For whoever lets go of a call on the io thread or the loop.
void release_arguments(Invoke& call, Runtime& runtime);

}  // namespace qm::host
