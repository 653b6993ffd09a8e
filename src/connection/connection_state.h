#pragma once

// The phases of a connection, the contract of the moves between them, and
// the front end's view of the connection record.
//
// The contract is a table fixed at compile time (checked there for moves
// listed twice). Every change of ConnectionRecord::state goes through transition_state;
// the caller stores the answer itself and keeps the old state on a refusal.
// The front end's copy is written from this table and the modes
// (web/src/generated/connectionContract.ts) and checked equal by a test.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/messages.h"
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

struct Transition {
  ConnectionState from;
  ConnectionEvent event;
  ConnectionState to;
};

inline constexpr std::size_t kConnectionTransitionCount = 18;

// Every move of the contract.
std::span<const Transition> connection_transitions();

// The next state, or {"key":"native.invalidTransition","values":{"event":
// <display name>,"from":<display name>}} for a move the contract does not
// list. Pure.
Result<ConnectionState> transition_state(ConnectionState from, ConnectionEvent event);

// ---- The connection mode ----

// How the client's traffic reaches the core: the desktop's proxy settings
// point at it ("system"), the user points programs at it ("manual"), or the
// TUN service routes everything through it ("tun").
enum class ConnectionMode : std::uint8_t {
  kSystem,
  kTun,
  kManual,
};

inline constexpr std::size_t kConnectionModeCount = 3;

// "system", "tun", "manual": the texts of the bridge and of the snapshot.
std::string_view contract_name(ConnectionMode mode);
// The mode named exactly by `text` (no other case, no spaces), or nothing.
std::optional<ConnectionMode> parse_connection_mode(std::string_view text);

// ---- The front end's view of the record ----

// What a stored profile was built from, as the page that saved it says: the
// revision of the subscriptions it rested on (host/state_revisions.h; none
// when the page named none), the subscription's id and the node chosen in
// it (empty: none). Each text is at most kProfileOriginTextLimit bytes.
struct ProfileOrigin {
  std::optional<std::uint64_t> basis;
  std::string subscription;
  std::string node;
  bool operator==(const ProfileOrigin&) const = default;
};

inline constexpr std::size_t kProfileOriginTextLimit = 512;

// {"basis"?: n, "subscription"?: text, "node"?: text}; anything else, a
// text over the limit or a member of another type is refused with the
// reason.
Result<ProfileOrigin> parse_profile_origin(const Json& value);

// The profile the core that runs (or is being started) was started with:
// the profile's revision at that start and what it was built from.
struct RunningProfile {
  std::uint64_t revision = 0;
  ProfileOrigin origin;
  bool operator==(const RunningProfile&) const = default;
};

// Which automatic restart of the core a connection is in (recovery.h):
// `attempt` of `limit`.
struct RestartProgress {
  std::uint8_t attempt = 0;
  std::uint8_t limit = 0;
  bool operator==(const RestartProgress&) const = default;
};

// The members the groups of the last core used, as its controller last
// said, and the subscription whose profile that core ran.
struct LastGroups {
  std::string subscription;
  std::map<std::string, std::string> members;
  bool operator==(const LastGroups&) const = default;
};

struct ConnectionSnapshot {
  ConnectionMode mode = ConnectionMode::kSystem;
  ConnectionState phase = ConnectionState::kIdle;
  Message message;                // written as its text
  std::vector<std::string> logs;  // oldest first
  bool blocked = false;           // traffic held back while no core serves
  bool guarded = false;           // the TUN kill switch holds
  // While CONNECTED: the last requests through the node (the connect's
  // egress check, an exit check since) found no answer. Every page says
  // the node is not answering instead of a healthy connection.
  bool node_unanswered = false;
  // How long the connection has been up, from the connect that brought it
  // up, across mode switches and automatic restarts, leaving out the time
  // it had no core (connection_age.h); while it is CONNECTED or
  // RECONNECTING, and while a restart's connect runs. Every page shows the
  // same age from it, whenever it was opened.
  std::optional<std::uint64_t> connected_ms;
  // While an automatic restart is due or its connect runs: which attempt.
  // Every page says the connection is reconnecting, not connected.
  std::optional<RestartProgress> restart;
  // While a restarted core serves but the core keeps failing (it ended at
  // least twice in a row without a stable run): how many restarts of the
  // limit it took. Every page and the tray say the core keeps failing, not
  // that it is connected; `connected_ms` then counts the serving core's
  // time only, and is none while a restart in such a loop is awaited.
  std::optional<RestartProgress> failing;
  // Before a connect, what it will use: the group the stored profile's
  // catch-all goes to when no node pick reaches it (written in
  // "storedProfile" as its "carrier"), and, while not CONNECTED, the
  // members the last core's groups used. Every page names the group, and
  // its last member where it is known, before the connect.
  std::optional<std::string> stored_carrier;
  std::optional<LastGroups> last_groups;
  // The member each selector group of the running core uses (group tag to
  // member tag) while CONNECTED: the node in use, alike for every page.
  std::map<std::string, std::string> selections;
  // While CONNECTED: the group that carries the catch-all traffic when the
  // profile's route sends it to a group a node pick does not change (none
  // otherwise), and the member every group of the running core uses now,
  // as its controller said (group tag to member tag; read while the core
  // has groups that pick their member themselves). Every page names the
  // carrier and shows the groups from them. While the core is restarted,
  // the carrier too: the one the restarted core carries the traffic
  // through again, its members in `last_groups`.
  std::optional<std::string> carrier;
  std::map<std::string, std::string> groups;
  // Which profile the core runs: every page names the subscription and the
  // node from it, never from its own choice. None while no core runs or is
  // being started (IDLE, FAILED).
  std::optional<RunningProfile> profile;
  // The stored profile, which the next connect runs; none while none is
  // stored. A page that opens finds here whether the active subscription's
  // profile is stored already, and stores nothing over it.
  std::optional<RunningProfile> stored_profile;
};

// {"mode","phase","message","logs","blocked","guarded","nodeUnanswered","connectedMs"
// (number or null),"selections","carrier" (text or null),"groups","profile","storedProfile" (each
// {"revision","subscription","node"} or null; the stored one also with "carrier", text or
// null),"restart" ({"attempt","limit"} or null),"failing" ({"attempt","limit"} or null),"lastGroups" ({"subscription","members"} or
// null)}, in that order.
OrderedJson serialize_connection_snapshot(const ConnectionSnapshot& snapshot);

// `path` when it is set and an entry exists there (of any kind); the reason
// a look-up failed is dropped.
std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path);

}  // namespace qm
