#include "connection/connection_state.h"

#include <array>
#include <system_error>

#include "base/fatal.h"
#include "base/messages.h"

namespace qm {

namespace {

struct Names {
  std::string_view contract;
  std::string_view display;
};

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

// The moves are data, not code, so that the front end, the tests and the
// native side read one table. CRLF line ends as it is shipped; the layout
// carries no meaning.
constexpr std::string_view kStateContract =
    "{\r\n"
    "  \"states\": [\"IDLE\", \"PREPARING\", \"CONNECTING\", \"CONNECTED\", \"RECONNECTING\", \"DISCONNECTING\", "
    "\"FAILED\"],\r\n"
    "  \"events\": [\"start\", \"core_spawned\", \"core_ready\", \"core_exited\", \"stop\", \"stopped\", \"fail\", "
    "\"retry\"],\r\n"
    "  \"transitions\": [\r\n"
    "    { \"from\": \"IDLE\", \"event\": \"start\", \"to\": \"PREPARING\" },\r\n"
    "    { \"from\": \"PREPARING\", \"event\": \"core_spawned\", \"to\": \"CONNECTING\" },\r\n"
    "    { \"from\": \"PREPARING\", \"event\": \"fail\", \"to\": \"FAILED\" },\r\n"
    "    { \"from\": \"PREPARING\", \"event\": \"stop\", \"to\": \"DISCONNECTING\" },\r\n"
    "    { \"from\": \"CONNECTING\", \"event\": \"core_ready\", \"to\": \"CONNECTED\" },\r\n"
    "    { \"from\": \"CONNECTING\", \"event\": \"fail\", \"to\": \"FAILED\" },\r\n"
    "    { \"from\": \"CONNECTING\", \"event\": \"core_exited\", \"to\": \"FAILED\" },\r\n"
    "    { \"from\": \"CONNECTING\", \"event\": \"stop\", \"to\": \"DISCONNECTING\" },\r\n"
    "    { \"from\": \"CONNECTED\", \"event\": \"core_exited\", \"to\": \"RECONNECTING\" },\r\n"
    "    { \"from\": \"CONNECTED\", \"event\": \"stop\", \"to\": \"DISCONNECTING\" },\r\n"
    "    { \"from\": \"RECONNECTING\", \"event\": \"core_spawned\", \"to\": \"CONNECTING\" },\r\n"
    "    { \"from\": \"RECONNECTING\", \"event\": \"fail\", \"to\": \"FAILED\" },\r\n"
    "    { \"from\": \"RECONNECTING\", \"event\": \"stop\", \"to\": \"DISCONNECTING\" },\r\n"
    "    { \"from\": \"DISCONNECTING\", \"event\": \"stopped\", \"to\": \"IDLE\" },\r\n"
    "    { \"from\": \"DISCONNECTING\", \"event\": \"fail\", \"to\": \"FAILED\" },\r\n"
    "    { \"from\": \"FAILED\", \"event\": \"start\", \"to\": \"PREPARING\" },\r\n"
    "    { \"from\": \"FAILED\", \"event\": \"stop\", \"to\": \"IDLE\" },\r\n"
    "    { \"from\": \"FAILED\", \"event\": \"retry\", \"to\": \"RECONNECTING\" }\r\n"
    "  ]\r\n"
    "}\r\n";

template <class Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<Names, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].contract == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

Result<std::string_view> member_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return fail("native.stateContractInvalid", std::string("missing field `") + name + "`");
  if (!it->is_string()) return fail("native.stateContractInvalid", std::string("field `") + name + "` is not a string");
  return std::string_view(it->get_ref<const std::string&>());
}

Result<Transition> parse_transition(const Json& entry) {
  if (!entry.is_object()) return fail("native.stateContractInvalid", "a transition is not an object");
  ASSIGN_OR_RETURN(std::string_view from_name, member_text(entry, "from"));
  ASSIGN_OR_RETURN(std::string_view event_name, member_text(entry, "event"));
  ASSIGN_OR_RETURN(std::string_view to_name, member_text(entry, "to"));
  std::optional<ConnectionState> from = parse_connection_state(from_name);
  std::optional<ConnectionEvent> event = parse_connection_event(event_name);
  std::optional<ConnectionState> to = parse_connection_state(to_name);
  if (!from || !to) return fail("native.stateContractInvalid", "unknown state name");
  if (!event) return fail("native.stateContractInvalid", "unknown event name");
  return Transition{*from, *event, *to};
}

const std::vector<Transition>& state_contract() {
  // Function-local statics initialise once; concurrent first callers wait.
  static const std::vector<Transition> contract = [] {
    Result<std::vector<Transition>> parsed = parse_state_contract(kStateContract);
    if (!parsed) fatal("connection state contract cannot be parsed: " + parsed.error().describe());
    return std::move(*parsed);
  }();
  return contract;
}

}  // namespace

std::string_view contract_name(ConnectionState state) { return kStateNames[static_cast<std::size_t>(state)].contract; }
std::string_view contract_name(ConnectionEvent event) { return kEventNames[static_cast<std::size_t>(event)].contract; }
std::string_view display_name(ConnectionState state) { return kStateNames[static_cast<std::size_t>(state)].display; }
std::string_view display_name(ConnectionEvent event) { return kEventNames[static_cast<std::size_t>(event)].display; }

std::optional<ConnectionState> parse_connection_state(std::string_view name) {
  return parse_name<ConnectionState>(kStateNames, name);
}
std::optional<ConnectionEvent> parse_connection_event(std::string_view name) {
  return parse_name<ConnectionEvent>(kEventNames, name);
}

void to_json(Json& out, ConnectionState state) { out = std::string(contract_name(state)); }

std::string_view embedded_state_contract() { return kStateContract; }

Result<std::vector<Transition>> parse_state_contract(std::string_view document) {
  Result<Json> root = parse_json_strict(document);
  if (!root) return fail("native.stateContractInvalid", root.error().detail);
  if (!root->is_object()) return fail("native.stateContractInvalid", "the contract is not an object");
  auto list = root->find("transitions");
  if (list == root->end()) return fail("native.stateContractInvalid", "missing field `transitions`");
  if (!list->is_array()) return fail("native.stateContractInvalid", "`transitions` is not an array");
  std::vector<Transition> transitions;
  transitions.reserve(list->size());
  for (const Json& entry : *list) {
    ASSIGN_OR_RETURN(Transition t, parse_transition(entry));
    transitions.push_back(t);
  }
  return transitions;
}

Result<ConnectionState> transition_state(ConnectionState from, ConnectionEvent event) {
  for (const Transition& t : state_contract()) {
    if (t.from == from && t.event == event) return t.to;
  }
  return fail(message_with_values("native.invalidTransition", {{"from", std::string(display_name(from))},
                                                               {"event", std::string(display_name(event))}}));
}

Json serialize_connection_snapshot(const ConnectionSnapshot& snapshot) {
  return Json{{"mode", snapshot.mode}, {"phase", snapshot.phase},     {"message", snapshot.message},
              {"logs", snapshot.logs}, {"blocked", snapshot.blocked}, {"guarded", snapshot.guarded}};
}

std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  return path;
}

}  // namespace qm
