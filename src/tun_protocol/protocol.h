#pragma once

// The TUN service channel's records and their JSON text, shared by the
// client and the service: one request {"id","time","action"} and one reply
// per loopback connection. The client writes requests and reads replies; the
// service reads requests and writes replies. Both sides use these functions,
// so the two ends cannot drift apart.
//
// The readers fill the record as the parser meets its members instead of
// building a document first (only a start's configuration is kept as a
// tree), and the writers put the text together directly: an exchange is
// small, and building and walking a tree cost more than the rest of it.
//
// Pure functions; no state, safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

// Where the installed service listens (IPv4 loopback only).
inline constexpr std::uint16_t kTunServicePort = 47653;
// The protocol version both sides speak.
inline constexpr std::uint32_t kTunProtocolVersion = 4;
// The request's JSON text may hold at most 4 MiB less 64 bytes.
inline constexpr std::size_t kMaxTunRequestJson = 4'194'240;

using TunKey = std::array<std::uint8_t, 32>;

enum class TunActionKind { kStatus, kProtectSwitch, kFinishSwitch, kStart, kHeartbeat, kStop, kArm, kRelease };

struct TunAction {
  TunActionKind kind = TunActionKind::kStatus;
  std::string session;       // finish_switch, start, heartbeat, stop, arm
  bool arm = false;          // finish_switch
  Json config;               // start: the core configuration itself
  bool kill_switch = false;  // start
};

// An action of `kind` for `session` (empty for the session-less actions).
TunAction tun_action(TunActionKind kind, std::string session = {});

// The wire name of the action ("status", "protect_switch", ...).
std::string_view tun_action_name(TunActionKind kind);

struct TunRequest {
  std::string id;           // 32 lower-case hex digits
  std::uint64_t time = 0;   // Unix seconds, 0 before 1970
  TunAction action;
};

// The service's reply. Absent optional texts read as none, absent flags as
// false, absent "logs" as an empty list.
struct TunResponse {
  std::string id;
  std::uint32_t protocol = 0;
  bool running = false;
  bool ready = false;
  std::optional<std::string> session;
  std::optional<std::string> error;
  std::vector<std::string> logs;
  std::optional<std::string> core_sha256;
  std::optional<std::string> helper_sha256;
  bool blocking = false;
  bool protection_requested = false;
  std::optional<std::string> protection_error;
  bool operator==(const TunResponse&) const = default;
};

// The compact request text, members in their fixed order: "id", "time",
// then the action object ("action" first, then the variant's members in
// the order the protocol lists them). Objects inside "config" are written
// with their members in ascending byte order.
std::string encode_request(const TunRequest& request);

// The service's reading of a request: exactly the three members, the
// variant's members with their types, nothing else. Errors: key
// "tun.requestInvalid" with the reason in the detail.
Result<TunRequest> parse_request(std::string_view text);

// The client's reading of a reply: one JSON object with only white space
// around it; members in any order, unknown ones ignored, a repeated one, a
// missing required one ("id", "protocol", "running") or a wrong type makes
// it invalid. Null stands for none only in the five optional texts.
// Errors: "native.tunMessageInvalid" (the reason in the detail only).
Result<TunResponse> parse_response(std::string_view text);

// The Credentials record {"key":[32 numbers 0..255]}, the key both sides
// share: the client's key file and the install manifest's "credentials".
// Exactly that object (white space around it is fine); anything else is
// "native.tunCredentialsCorrupt" (the reason in the detail).
Result<TunKey> parse_tun_credentials(std::string_view text);
Json tun_credentials_to_json(const TunKey& key);

// The service's reply text: every member, compact. Optional texts that are
// none are written as null.
std::string encode_response(const TunResponse& response);

}  // namespace qm
