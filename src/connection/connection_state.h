#pragma once

// The phases of a connection, the contract of the moves between them, and
// the front end's view of the connection record.
//
// The contract is a JSON document embedded in the program and parsed once,
// on the first transition, from whichever thread comes first; afterwards it
// is shared read-only. Every change of Core::state goes through
// transition_state; the caller stores the answer itself and keeps the old
// state on a refusal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

enum class ConnectionState : std::uint8_t {
  kIdle,
  kPreparing,
  kConnecting,
  kConnected,
  kReconnecting,
  kDisconnecting,
  kFailed,
};

enum class ConnectionEvent : std::uint8_t {
  kStart,
  kCoreSpawned,
  kCoreReady,
  kCoreExited,
  kStop,
  kStopped,
  kFail,
  kRetry,
};

inline constexpr std::size_t kConnectionStateCount = 7;
inline constexpr std::size_t kConnectionEventCount = 8;

// "IDLE" ... "FAILED" and "start" ... "retry": the names of the contract
// and of the snapshot's "phase".
std::string_view contract_name(ConnectionState state);
std::string_view contract_name(ConnectionEvent event);
// "Idle" ... "Failed" and "Start" ... "Retry": the names in refusals.
std::string_view display_name(ConnectionState state);
std::string_view display_name(ConnectionEvent event);
// Exactly the contract names, case-sensitive.
std::optional<ConnectionState> parse_connection_state(std::string_view name);
std::optional<ConnectionEvent> parse_connection_event(std::string_view name);

void to_json(Json& out, ConnectionState state);

struct Transition {
  ConnectionState from;
  ConnectionEvent event;
  ConnectionState to;
};

// The contract as embedded.
std::string_view embedded_state_contract();

// Reads the "transitions" of a contract document. Unknown members are
// skipped; a missing or repeated member or an unknown name fails.
Result<std::vector<Transition>> parse_state_contract(std::string_view document);

// The next state, or {"key":"native.invalidTransition","values":{"event":
// <display name>,"from":<display name>}} for a move the contract does not
// list. Pure. A contract that cannot be parsed stops the program ("connection
// state contract cannot be parsed: ...").
Result<ConnectionState> transition_state(ConnectionState from, ConnectionEvent event);

// ---- The front end's view of the record ----

struct ConnectionSnapshot {
  std::string mode;
  ConnectionState phase = ConnectionState::kIdle;
  std::string message;
  std::vector<std::string> logs;  // oldest first
  bool blocked = false;           // traffic held back while no core serves
  bool guarded = false;           // the TUN kill switch holds
};

// {"mode","phase","message","logs","blocked","guarded"}.
Json serialize_connection_snapshot(const ConnectionSnapshot& snapshot);

// `path` when it is set and an entry exists there (of any kind); the reason
// a look-up failed is dropped.
std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path);

}  // namespace qm
