#pragma once

// The client's side of the privileged TUN service: one request, one reply.
// The connection layer talks to the service only through TunServiceClient,
// so the encrypted loopback client can replace the default without the
// callers changing, and tests put a scripted service behind the same seam.
//
// Thread rules: a client is shared by the connection commands and the
// supervisor and must be safe from any thread. None of these functions takes
// the Core lock; callers decide whether they hold it (the supervisor never
// does while it waits for a reply).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

struct TunTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
};
inline constexpr TunTimeouts kTunDefaultTimeouts{std::chrono::seconds(2), std::chrono::seconds(12),
                                                 std::chrono::seconds(3)};
inline constexpr TunTimeouts kTunShortTimeouts{std::chrono::seconds(1), std::chrono::seconds(4),
                                               std::chrono::seconds(2)};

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
};

class TunServiceClient {
 public:
  virtual ~TunServiceClient() = default;
  // One exchange. Errors: "native.tunServiceNotRunning" when nothing
  // answers, the channel's own keys, or the transport's text on a time-out.
  // The reply's "error" is not interpreted here.
  virtual Result<TunResponse> request(const TunKey& key, const TunAction& action, const TunTimeouts& timeouts) = 0;
};

// The client of the installed service, which the shell hands to the
// connection (ConnectionDeps). Until the encrypted channel exists this is a
// client that finds no service ("native.tunServiceNotRunning"), which is
// what a computer without the service installed answers anyway.
std::shared_ptr<TunServiceClient> make_tun_service_client();

// `request` with the default time-outs; a reply carrying "error" becomes an
// error with exactly that text.
Result<TunResponse> tun_service_request_default(TunServiceClient& client, const TunKey& key, const TunAction& action);

// The key of "tun-service.json" ({"key":[32 numbers]}, nothing else).
// "native.tunServiceNotInstalled" when the file cannot be read,
// "native.tunCredentialsCorrupt" for any other content.
Result<TunKey> read_tun_credentials(const std::filesystem::path& key_file);

// "status" with the short time-outs; the reply's "error" is an error.
Result<TunResponse> tun_service_status_request(TunServiceClient& client, const std::filesystem::path& key_file);

// Asks the service to block traffic while the core is replaced. Success only
// when the reply says "blocking"; else "native.tunServiceOperationIncomplete".
Status request_protect_switch(TunServiceClient& client, const std::filesystem::path& key_file);

// The service's programs against the digests shipped beside the client.
// No digests are shipped on this platform yet, so every reply passes.
Status check_tun_service_version(const TunResponse& reply);

// 16 random bytes as 32 lower-case hex characters (session ids).
Result<std::string> new_request_id();

// One TUN service operation (install, uninstall, connect) at a time. Only
// ever tried: "native.tunServiceBusyConnectLater" while another holds it.
using TunOperationLock = std::unique_lock<std::mutex>;
Result<TunOperationLock> lock_tun_service();

}  // namespace qm
