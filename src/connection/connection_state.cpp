/*
 * Answers questions about the connection's contract from tables fixed at compile time, and turns
 * connection data into and out of JSON. Enum values serve as indexes into the name tables, so the
 * rows must stand in the order of the enums. transition_state and connection_transitions read the
 * same table of moves, so a check and a listing cannot disagree. A snapshot leaves as one ordered
 * JSON object; a page's JSON comes in as a ProfileOrigin or a refusal.
 */
#include "connection/connection_state.h"

#include <array>

#include "base/message_keys.h"
#include "base/messages.h"

namespace qm {

namespace {

struct Names {
  std::string_view contract;
  std::string_view display;
};

// Indexed by the enum's value: kConnected is 3 and reads the fourth row. A missing row would still
// compile and leave an empty name at the end, so a new state needs its enumerator, the count and a
// row.
constexpr std::array<Names, kConnectionStateCount> kStateNames = {{
    {"IDLE", "Idle"},
    {"PREPARING", "Preparing"},
    {"CONNECTING", "Connecting"},
    {"CONNECTED", "Connected"},
    {"RECONNECTING", "Reconnecting"},
    {"DISCONNECTING", "Disconnecting"},
    {"FAILED", "Failed"},
}};

constexpr std::array<Names, kConnectionEventCount> kEventNames = {{
    {"start", "Start"},
    {"core_spawned", "CoreSpawned"},
    {"core_ready", "CoreReady"},
    {"core_exited", "CoreExited"},
    {"stop", "Stop"},
    {"stopped", "Stopped"},
    {"fail", "Fail"},
    {"retry", "Retry"},
}};

// In the order of ConnectionMode.
constexpr std::array<std::string_view, kConnectionModeCount> kModeNames = {"system", "tun", "manual"};

// The moves of the contract. The front end's copy
// (web/src/generated/connectionContract.ts) is written from this table.
constexpr std::array<Transition, kConnectionTransitionCount> kTransitions = {{
    {ConnectionState::kIdle, ConnectionEvent::kStart, ConnectionState::kPreparing},
    {ConnectionState::kPreparing, ConnectionEvent::kCoreSpawned, ConnectionState::kConnecting},
    {ConnectionState::kPreparing, ConnectionEvent::kFail, ConnectionState::kFailed},
    {ConnectionState::kPreparing, ConnectionEvent::kStop, ConnectionState::kDisconnecting},
    {ConnectionState::kConnecting, ConnectionEvent::kCoreReady, ConnectionState::kConnected},
    {ConnectionState::kConnecting, ConnectionEvent::kFail, ConnectionState::kFailed},
    {ConnectionState::kConnecting, ConnectionEvent::kCoreExited, ConnectionState::kFailed},
    {ConnectionState::kConnecting, ConnectionEvent::kStop, ConnectionState::kDisconnecting},
    {ConnectionState::kConnected, ConnectionEvent::kCoreExited, ConnectionState::kReconnecting},
    {ConnectionState::kConnected, ConnectionEvent::kStop, ConnectionState::kDisconnecting},
    {ConnectionState::kReconnecting, ConnectionEvent::kCoreSpawned, ConnectionState::kConnecting},
    {ConnectionState::kReconnecting, ConnectionEvent::kFail, ConnectionState::kFailed},
    {ConnectionState::kReconnecting, ConnectionEvent::kStop, ConnectionState::kDisconnecting},
    {ConnectionState::kDisconnecting, ConnectionEvent::kStopped, ConnectionState::kIdle},
    {ConnectionState::kDisconnecting, ConnectionEvent::kFail, ConnectionState::kFailed},
    {ConnectionState::kFailed, ConnectionEvent::kStart, ConnectionState::kPreparing},
    {ConnectionState::kFailed, ConnectionEvent::kStop, ConnectionState::kIdle},
    {ConnectionState::kFailed, ConnectionEvent::kRetry, ConnectionState::kReconnecting},
}};

// No move is listed twice for one state and event.
constexpr bool unique_moves() {
  for (std::size_t i = 0; i < kTransitions.size(); ++i) {
    // Starting at i + 1 compares each pair of rows once and no row with itself: 18 rows make 153
    // comparisons.
    for (std::size_t j = i + 1; j < kTransitions.size(); ++j) {
      if (kTransitions[i].from == kTransitions[j].from && kTransitions[i].event == kTransitions[j].event) return false;
    }
  }
  return true;
}
// transition_state takes the first match, so a second row for the same pair would have no effect.
// A count above the number of rows fails here too: the rows left over are zero, which reads as
// kIdle with kStart, the pair of the first row.
static_assert(unique_moves(), "a state and an event lead to one state only");

}  // namespace

// The name lookups index without a bounds check, so the argument must be one of the named
// enumerators.
std::string_view contract_name(ConnectionState state) { return kStateNames[static_cast<std::size_t>(state)].contract; }
std::string_view contract_name(ConnectionEvent event) { return kEventNames[static_cast<std::size_t>(event)].contract; }
std::string_view display_name(ConnectionState state) { return kStateNames[static_cast<std::size_t>(state)].display; }
std::string_view display_name(ConnectionEvent event) { return kEventNames[static_cast<std::size_t>(event)].display; }

std::span<const Transition> connection_transitions() { return kTransitions; }

std::string_view contract_name(ConnectionMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::optional<ConnectionMode> parse_connection_mode(std::string_view text) {
  // Casting the index back works because kModeNames follows the enum: "tun" matches at 1, which is
  // kTun. "TUN" or an empty text matches no row.
  for (std::size_t m = 0; m < kConnectionModeCount; ++m) {
    if (kModeNames[m] == text) return static_cast<ConnectionMode>(m);
  }
  return std::nullopt;
}

Result<ConnectionState> transition_state(ConnectionState from, ConnectionEvent event) {
  // The same event can lead to different states: kCoreExited moves kConnected to kReconnecting,
  // but kConnecting to kFailed. kIdle with kStop has no row, so the loop runs out and the refusal
  // follows.
  for (const Transition& t : kTransitions) {
    if (t.from == from && t.event == event) return t.to;
  }
  return fail_with(keys::kInvalidTransition,
                   {{"from", std::string(display_name(from))}, {"event", std::string(display_name(event))}});
}

namespace {

OrderedJson profile_json(const std::optional<RunningProfile>& profile) {
  // origin.basis is not written below, so pages see the revision, the subscription and the node
  // only.
  if (!profile) return OrderedJson(nullptr);
  return OrderedJson{{"revision", profile->revision}, {"subscription", profile->origin.subscription}, {"node", profile->origin.node}};
}

OrderedJson stored_profile_json(const ConnectionSnapshot& snapshot) {
  OrderedJson stored = profile_json(snapshot.stored_profile);
  // Null must stay null: writing a member into it would turn it into an object, and a page could
  // not tell that no profile is stored.
  if (!stored.is_null()) stored["carrier"] = snapshot.stored_carrier ? OrderedJson(*snapshot.stored_carrier) : OrderedJson(nullptr);
  return stored;
}

}  // namespace

OrderedJson serialize_connection_snapshot(const ConnectionSnapshot& snapshot) {
  // Unset optional fields become null instead of being left out, so every snapshot has the same
  // keys. The order written here is the order in the text.
  return OrderedJson{{"mode", std::string(contract_name(snapshot.mode))},
                     {"phase", std::string(contract_name(snapshot.phase))},
                     {"message", snapshot.message.text()},
                     {"logs", snapshot.logs},
                     {"blocked", snapshot.blocked},
                     {"guarded", snapshot.guarded},
                     {"nodeUnanswered", snapshot.node_unanswered},
                     {"connectedMs", snapshot.connected_ms ? OrderedJson(*snapshot.connected_ms) : OrderedJson(nullptr)},
                     {"selections", snapshot.selections},
                     {"carrier", snapshot.carrier ? OrderedJson(*snapshot.carrier) : OrderedJson(nullptr)},
                     {"groups", snapshot.groups},
                     {"profile", profile_json(snapshot.profile)},
                     {"storedProfile", stored_profile_json(snapshot)},
                     {"restart", snapshot.restart ? OrderedJson{{"attempt", snapshot.restart->attempt},
                                                                {"limit", snapshot.restart->limit}}
                                                  : OrderedJson(nullptr)},
                     {"failing", snapshot.failing ? OrderedJson{{"attempt", snapshot.failing->attempt},
                                                                {"limit", snapshot.failing->limit}}
                                                  : OrderedJson(nullptr)},
                     {"lastGroups", snapshot.last_groups ? OrderedJson{{"subscription", snapshot.last_groups->subscription},
                                                                       {"members", snapshot.last_groups->members}}
                                                         : OrderedJson(nullptr)}};
}

Result<ProfileOrigin> parse_profile_origin(const Json& value) {
  if (!value.is_object()) return fail("not an object");
  ProfileOrigin origin;
  // Each member may be missing: an empty object gives no basis and empty texts. One bad or unknown
  // member refuses the whole value.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& member = it.value();
    if (it.key() == "basis") {
      // A whole number may be held as signed or unsigned (3 from a C++ int is signed), so both
      // kinds are accepted. -1 fails the sign test, 3.0 is no integer, and the conversion below
      // cannot wrap.
      bool revision = member.is_number_unsigned() || (member.is_number_integer() && member.get<std::int64_t>() >= 0);
      if (!revision) return fail("basis is not a revision");
      origin.basis = member.get<std::uint64_t>();
    } else if (it.key() == "subscription" || it.key() == "node") {
      if (!member.is_string()) return fail(it.key() + " is not a text");
      std::string text = member.get<std::string>();
      // size() counts bytes: 512 pass and 513 are refused, and characters of several bytes reach
      // the limit sooner.
      if (text.size() > kProfileOriginTextLimit) return fail(it.key() + " is too long");
      (it.key() == "node" ? origin.node : origin.subscription) = std::move(text);
    } else {
      return fail("unknown member " + it.key());
    }
  }
  return origin;
}

std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  // The overload with an error code reports a failure in ec instead of throwing. It follows
  // symbolic links, so a link whose target is gone counts as not there.
  std::filesystem::file_status status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  return path;
}

}  // namespace qm
