/*
 * Builds the steps callers need from single exchanges with the TUN service: status, version check,
 * protection switch and the wait for a session to end. Operations given a key file read it first,
 * so its errors come before any exchange. They then use the caller's client either directly, which
 * keeps a reply's error member as data, or through the default form, which makes it a failure.
 * Only the sidecar digests and the operation flag outlive a call.
 */
#include "tun_client/tun_service.h"

#include <mutex>
#include <thread>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/random.h"
#include "sidecar/sidecar_locator.h"
#include "tun_protocol/digest.h"

namespace qm {

namespace {

// A key file holds 32 small numbers; anything much larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// Set for as long as some TunOperationLock owns it; a default-constructed flag starts clear in
// C++20.
std::atomic_flag g_operation_flag;

// Gives both digests or none, so a reply is never compared with half a pair.
std::optional<SidecarDigests> compute_sidecar_digests() {
  Result<std::filesystem::path> core = locate_sidecar(kCoreSidecarName);
  if (!core) return std::nullopt;
  Result<std::string> core_digest = sha256_file_hex(*core);
  if (!core_digest) return std::nullopt;
  Result<std::filesystem::path> service = locate_sidecar(kTunServiceSidecarName);
  if (!service) return std::nullopt;
  Result<std::string> service_digest = sha256_file_hex(*service);
  if (!service_digest) return std::nullopt;
  return SidecarDigests{std::move(*core_digest), std::move(*service_digest)};
}

}  // namespace

Result<TunResponse> tun_service_request_default(TunServiceClient& client, const TunKey& key,
                                                const TunAction& action) {
  Result<TunResponse> reply = client.request(key, action, kTunDefaultTimeouts);
  // Tests that the member is present, not that it has text, so an "error" of "" is a refusal too.
  if (reply && reply->error) return fail(service_reply_error(*reply->error));
  return reply;
}

Error service_reply_error(std::string_view text) {
  // Only text beginning exactly like this can be a message record; the same members in another
  // order, or with a space after the brace, stay plain text.
  if (!text.starts_with("{\"key\":")) return Error{std::string(text), {}, {}};
  Result<Json> parsed = parse_json_strict(text);
  // The size and contains() tests come before ["values"] is read, because operator[] on a
  // non-const object would add a missing member. Empty values are turned down since a message
  // without values is written as its bare key. For example, {"key":"k","values":{"a":1}} gives key
  // k with a = 1.
  if (!parsed || !parsed->is_object() || parsed->size() != 2 || !(*parsed)["key"].is_string() ||
      !parsed->contains("values") || !(*parsed)["values"].is_object() || (*parsed)["values"].empty()) {
    return Error{std::string(text), {}, {}};
  }
  Error error{(*parsed)["key"].get<std::string>(), {}, {}};
  for (auto& [name, value] : (*parsed)["values"].items()) error.values.emplace_back(name, value);
  return error;
}

Result<TunKey> read_tun_credentials(const std::filesystem::path& key_file) {
  // The longest compact record is 137 bytes (32 three-digit numbers, 31 commas, 10 characters
  // around them), so the cap leaves ample room for white space.
  auto text = platform::read_regular_file(key_file, kMaxKeyFileBytes, platform::FinalLink::kFollow);
  if (!text) {
    // Too large to be a key file is a corrupt one; anything else means the
    // service was never installed for this user.
    if (text.error().failure == platform::FileReadFailure::kTooLarge) {
      return fail(keys::kTunCredentialsCorrupt, key_file.string());
    }
    return fail(keys::kTunServiceNotInstalled, key_file.string() + ": " + text.error().text);
  }
  return parse_tun_credentials(*text);
}

std::string tun_credentials_json(const TunKey& key) { return dump_json(tun_credentials_to_json(key)); }

Status write_tun_credentials(const std::filesystem::path& key_file, const TunKey& key) {
  return atomic_write_file(key_file, tun_credentials_json(key));
}

TunKey new_service_key() {
  // The count must match the key's size, as the copy below runs to the end of bytes.
  std::string bytes = platform::random_bytes(sizeof(TunKey));
  TunKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string new_request_id() { return platform::random_hex(16); }

const std::optional<SidecarDigests>& expected_sidecar_hashes() {
  // A failed computation is kept as well: sidecars that appear or change later go unnoticed until
  // the process restarts.
  static const std::optional<SidecarDigests> digests = compute_sidecar_digests();
  return digests;
}

bool is_tun_service_outdated(const TunResponse& reply, const std::optional<SidecarDigests>& expected) {
  if (!expected) return false;
  // An empty optional is unequal to any string, so a missing digest counts as outdated without a
  // test of its own.
  return reply.core_sha256 != expected->core || reply.helper_sha256 != expected->service;
}

bool is_tun_service_outdated(const TunResponse& reply) {
  return is_tun_service_outdated(reply, expected_sidecar_hashes());
}

Status check_tun_service_version(const TunResponse& reply) {
  if (is_tun_service_outdated(reply)) return fail(keys::kTunServiceOutdated);
  return {};
}

Result<TunResponse> tun_service_status_request(TunServiceClient& client, const std::filesystem::path& key_file) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  return client.request(key, tun_action(TunActionKind::kStatus), kTunShortTimeouts);
}

Status request_protect_switch(TunServiceClient& client, const std::filesystem::path& key_file) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  ASSIGN_OR_RETURN(TunResponse status, tun_service_request_default(client, key, tun_action(TunActionKind::kStatus)));
  // Must stay ahead of the switch, so that an outdated service is never sent it.
  RETURN_IF_ERROR(check_tun_service_version(status));
  ASSIGN_OR_RETURN(TunResponse reply,
                   tun_service_request_default(client, key, tun_action(TunActionKind::kProtectSwitch)));
  if (!reply.blocking) return fail(keys::kTunServiceOperationIncomplete);
  return {};
}

Status wait_tun_session_released(TunServiceClient& client, const std::filesystem::path& key_file,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  // Read once for the whole wait; a key file rewritten meanwhile is not noticed.
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<TunResponse> reply = client.request(key, tun_action(TunActionKind::kStatus), kTunShortTimeouts);
    if (!reply) {
      if (reply.error().key == keys::kTunServiceNotRunning) return {};
      return fail(reply.error());
    }
    if (!reply->running) return {};
    // Checked after the exchange, so even a limit of 0 asks once. The wait can therefore overrun:
    // with the defaults by a 500 ms step and a 7 s exchange, to about 25.5 s.
    if (std::chrono::steady_clock::now() >= deadline) return fail(keys::kTunSessionExists);
    std::this_thread::sleep_for(step);
  }
}

Json serialize_tun_service_status(const TunServiceStatus& status) {
  return Json{{"ready", status.ready}, {"running", status.running}, {"outdated", status.outdated},
              {"message", status.message}};
}

TunServiceStatus read_tun_service_status(TunServiceClient& client, const std::filesystem::path& key_file) {
  Result<TunKey> key = read_tun_credentials(key_file);
  if (!key) return TunServiceStatus{false, false, false, key.error().text()};
  Result<TunResponse> reply = tun_service_request_default(client, *key, tun_action(TunActionKind::kStatus));
  if (!reply) return TunServiceStatus{false, false, false, reply.error().text()};
  bool outdated = is_tun_service_outdated(*reply);
  // An outdated service still counts as ready; only the flag and the message differ.
  return TunServiceStatus{true, reply->running, outdated,
                          outdated ? keys::kTunServiceOutdated : keys::kTunServiceReady};
}

TunOperationLock::~TunOperationLock() {
  // A moved-from lock holds null and clears nothing. The release pairs with the acquire in
  // lock_tun_service(), so the next holder sees what this one wrote.
  if (flag_) flag_->clear(std::memory_order_release);
}

Result<TunOperationLock> lock_tun_service() {
  // test_and_set returns the earlier value, so true means the lock is taken, even if by this same
  // thread.
  if (g_operation_flag.test_and_set(std::memory_order_acquire)) return fail(keys::kTunServiceBusyConnectLater);
  return TunOperationLock(&g_operation_flag);
}

}  // namespace qm
