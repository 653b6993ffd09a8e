#pragma once

// The client's side of the privileged TUN service above its encrypted
// channel: the key file, the version check against the sidecars beside the
// client, the TUN operation lock, the status record shown to the front end,
// and the small operations the connection lifecycle and the installation
// commands are built from.
//
// The connection layer reaches the service only through TunServiceClient:
// the encrypted loopback client of tun_channel.h in the product, a scripted
// service in unit tests.
//
// Thread rules: every function here blocks (file reads, exchanges, sleeps)
// and may run on any thread; none touches the connection record. They share only
// the expected sidecar digests (computed once) and the TUN operation lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "tun_protocol/protocol.h"

namespace qm {

// One exchange's time-outs. Besides them every exchange has an overall
// deadline of their sum, so a service that drips its reply a byte at a time
// cannot hold a caller (and the connection record's lock it may hold) any longer.
struct TunTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
};
inline constexpr TunTimeouts kTunDefaultTimeouts{std::chrono::seconds(2), std::chrono::seconds(12),
                                                 std::chrono::seconds(3)};
inline constexpr TunTimeouts kTunShortTimeouts{std::chrono::seconds(1), std::chrono::seconds(4),
                                               std::chrono::seconds(2)};

class TunServiceClient {
 public:
  virtual ~TunServiceClient() = default;
  // One exchange. The reply's "error" is not interpreted here. Errors:
  // "native.tunServiceNotRunning" when nothing answers, the channel's keys
  // (tun_channel.h), or the socket's text on a time-out or a broken stream.
  virtual Result<TunResponse> request(const TunKey& key, const TunAction& action, const TunTimeouts& timeouts) = 0;
};

// `request` with the default time-outs; a reply carrying "error" (even an
// empty text) becomes an error with exactly that text (service_reply_error).
Result<TunResponse> tun_service_request_default(TunServiceClient& client, const TunKey& key, const TunAction& action);

// The error a reply's "error" member names. The service answers a refusal
// with a message's text form, a bare key or {"key":...,"values":{...}}
// (message_with_values): its key and values are read back from that text.
// Anything else is the service's own words and becomes the key as it is,
// so the error's text() is always exactly the member's text. Pure.
Error service_reply_error(std::string_view text);

// ---- The key file "tun-service.json": {"key":[32 numbers 0..255]} ----

inline constexpr std::string_view kTunKeyFileName = "tun-service.json";

// "native.tunServiceNotInstalled" when the file cannot be read (the system's
// error goes to the detail only), "native.tunCredentialsCorrupt" for any
// other content than exactly that object (white space around it is fine).
Result<TunKey> read_tun_credentials(const std::filesystem::path& key_file);
// The compact text of the record.
std::string tun_credentials_json(const TunKey& key);
// Writes the record with the atomic writer (mode 0600, directories 0700).
Status write_tun_credentials(const std::filesystem::path& key_file, const TunKey& key);

// 32 bytes from the system's cryptographic random source.
TunKey new_service_key();
// 16 random bytes as 32 lower-case hex characters (request and session ids).
std::string new_request_id();

// ---- Version check ----

// SHA-256 (64 lower-case hex digits) of the core and of the service sidecar.
struct SidecarDigests {
  std::string core;
  std::string service;
};

// Located beside the running executable and digested on first use, then kept
// for the life of the process; none when either file cannot be located or
// read. Concurrent first callers wait for the one computation.
const std::optional<SidecarDigests>& expected_sidecar_hashes();

// Outdated when digests are expected and the reply's are missing or differ
// byte for byte (upper-case digits differ). Without expected digests the
// service always counts as current.
bool is_tun_service_outdated(const TunResponse& reply, const std::optional<SidecarDigests>& expected);
bool is_tun_service_outdated(const TunResponse& reply);
// "native.tunServiceOutdated" when outdated.
Status check_tun_service_version(const TunResponse& reply);

// ---- Operations ----

// "status" with the short time-outs; the reply as received (one whose
// "error" is set is still a reply).
Result<TunResponse> tun_service_status_request(TunServiceClient& client, const std::filesystem::path& key_file);

// "status" (default time-outs), the version check, then "protect_switch";
// success only when that reply says "blocking", else
// "native.tunServiceOperationIncomplete".
Status request_protect_switch(TunServiceClient& client, const std::filesystem::path& key_file);

// Waits until the service no longer reports a running core: "status" with the
// short time-outs every `step` until a reply says not running or the service
// cannot be reached ("native.tunServiceNotRunning"). Any other failure of an
// exchange (a wrong key, a mismatch, a time-out) proves nothing about the
// session and is answered as it is. Still running after `limit`:
// "native.tunSessionExists". The key file's errors come first.
Status wait_tun_session_released(TunServiceClient& client, const std::filesystem::path& key_file,
                                 std::chrono::milliseconds limit = std::chrono::seconds(18),
                                 std::chrono::milliseconds step = std::chrono::milliseconds(500));

// What the front end is shown of the service.
struct TunServiceStatus {
  bool ready = false;     // the service answered a status request
  bool running = false;   // it reports a hosted core running
  bool outdated = false;  // its digests differ from our sidecars'
  std::string message;    // a message key or an error text
  bool operator==(const TunServiceStatus&) const = default;
};
// {"ready","running","outdated","message"}.
Json serialize_tun_service_status(const TunServiceStatus& status);

// Never fails: an unreadable key file or a failed exchange (its "error"
// included) becomes the message of a status whose three flags are false;
// otherwise "native.tunServiceReady" or "native.tunServiceOutdated".
TunServiceStatus read_tun_service_status(TunServiceClient& client, const std::filesystem::path& key_file);

// ---- The TUN operation lock ----

// Held by every connect, the install and the uninstall for their whole run,
// so none of them overlaps another. Only ever tried, never waited for.
class TunOperationLock {
 public:
  TunOperationLock(TunOperationLock&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  TunOperationLock& operator=(TunOperationLock&&) = delete;
  TunOperationLock(const TunOperationLock&) = delete;
  ~TunOperationLock();

 private:
  friend Result<TunOperationLock> lock_tun_service();
  explicit TunOperationLock(std::atomic_flag* flag) : flag_(flag) {}
  std::atomic_flag* flag_;
};

// One attempt that never fails spuriously; "native.tunServiceBusyConnectLater"
// at once while another holder has the lock.
Result<TunOperationLock> lock_tun_service();

}  // namespace qm
