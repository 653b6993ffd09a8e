#pragma once

// What every lan_* command shares: a body that waits for a peer, its user
// or a dialog (pairing, sync, texts, sends, scans, pickers) is a coroutine
// on the runtime's io_context and waits without a thread, for as long as
// that takes; a body that reads or writes the store or files, or stops the
// service, runs on the blocking pool and holds its thread only for that
// work. Either reaches the one LanService through the managed
// LanTransferState (opened on first use, a failed open retried by the next
// command), and a LanError becomes its message key, with the error's own
// text going to the log only.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "host/args.h"
#include "host/command_table.h"
#include "host/invoke.h"
#include "lan_base/lan_error.h"
#include "lan_commands/lan_transfer.h"
#include "lan_service/lan_service.h"

namespace qm::lan {

using LanBody = boost::asio::awaitable<Result<Json>> (*)(host::Invoke& call);
using LanBlockingBody = Result<Json> (*)(host::Invoke& call);

// Registers `body` under `name`, granted to `windows`, as a coroutine on
// the runtime's io_context; its answer goes back through the call's
// responder. What the body does between its waits must not block.
void add_lan_command(host::CommandTable& table, std::string name, host::Windows windows, LanBody body);
// The same for a body that blocks (the store, files, a stop of the
// service): it runs on the runtime's blocking pool.
void add_lan_blocking(host::CommandTable& table, std::string name, host::Windows windows, LanBlockingBody body);

// A required argument, refused as every command's is (host/args.h): a
// missing key answers "native.argumentMissing", a value that does not
// convert "native.argumentInvalid", each naming the argument.
template <class T>
Result<T> lan_arg(const host::Invoke& call, std::string_view key) {
  if (call.args.find(key) == call.args.end()) {
    return fail(host::missing_argument(call.cmd, key));
  }
  return host::arg<T>(call, key);
}

// The managed state, or the framework's not-managed text.
Result<std::shared_ptr<LanTransferState>> lan_state_of(const host::Invoke& call);
// The shared service, opened on first use; an open failure answers its key.
// Blocks while it opens: for blocking bodies.
Result<std::shared_ptr<LanService>> lan_service_of(const host::Invoke& call);
// The same for coroutine bodies: the open service at once, or the open
// awaited on the blocking pool.
boost::asio::awaitable<Result<std::shared_ptr<LanService>>> await_lan_service(host::Invoke& call);

// Logs `error` ("[lan] <command>: <display>") and answers its message key.
Error lan_failure(const host::Invoke& call, const LanError& error);
Status lan_status(const host::Invoke& call, const LanStatus& status);
template <class T>
Result<T> lan_value(const host::Invoke& call, LanResult<T> result) {
  if (!result) return std::unexpected(lan_failure(call, result.error()));
  return std::move(*result);
}

// A record of the service in the form the front end reads (the same writer
// as the "lan://" events).
template <class Record>
Json lan_json(const Record& record) {
  Result<Json> parsed = parse_json_strict(write_json(record));
  return parsed ? std::move(*parsed) : Json(nullptr);
}
template <class Record>
Json lan_json_list(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(lan_json(record));
  return list;
}

// Lossy path text: invalid UTF-8 becomes the replacement character.
std::string path_text(const std::filesystem::path& path);

}  // namespace qm::lan
