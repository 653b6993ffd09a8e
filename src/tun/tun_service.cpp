/*
 * Builds the higher-level TUN service calls on top of any TunServiceClient. The key is read from
 * its file, strictly checked, and passed with an action to the client; checked_request then turns
 * an error inside the reply into a failed Result, so callers see one kind of failure. The default
 * client made here answers every request with "not running". The one piece of shared state is the
 * mutex behind lock_tun_service.
 */
#include "tun/tun_service.h"

#include <sstream>

#include "base/message_keys.h"
#include "platform/file_read.h"
#include "platform/random.h"

namespace qm {

namespace {

class NoServiceClient final : public TunServiceClient {
 public:
  Result<TunResponse> request(const TunKey&, const TunAction&, const TunTimeouts&) override {
    return fail(keys::kTunServiceNotRunning);
  }
};

// One for the whole process, and reached only through lock_tun_service. It does not stop another
// process.
std::mutex g_operation_mutex;

// One exchange; a reply carrying "error" becomes an error with that text.
Result<TunResponse> checked_request(TunServiceClient& client, const TunKey& key, const TunAction& action,
                                    const TunTimeouts& timeouts) {
  Result<TunResponse> reply = client.request(key, action, timeouts);
  // A failed exchange has no reply to look into and is passed on unchanged. The service's text
  // becomes the error's key, so callers can compare it like the client's own errors.
  if (reply && reply->error) return fail(*reply->error);
  return reply;
}

}  // namespace

TunAction tun_action(TunActionKind kind, std::string session) {
  // Fields without a parameter here keep their defaults (no arm, no kill switch); a caller that
  // needs them sets them on the returned action.
  TunAction action;
  action.kind = kind;
  action.session = std::move(session);
  return action;
}

std::string_view tun_action_name(TunActionKind kind) {
  switch (kind) {
    case TunActionKind::kStatus: return "status";
    case TunActionKind::kProtectSwitch: return "protect_switch";
    case TunActionKind::kFinishSwitch: return "finish_switch";
    case TunActionKind::kStart: return "start";
    case TunActionKind::kHeartbeat: return "heartbeat";
    case TunActionKind::kStop: return "stop";
    case TunActionKind::kArm: return "arm";
    case TunActionKind::kRelease: return "release";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "status";
}

std::shared_ptr<TunServiceClient> make_tun_service_client() { return std::make_shared<NoServiceClient>(); }

Result<TunResponse> tun_service_request_default(TunServiceClient& client, const TunKey& key,
                                                const TunAction& action) {
  return checked_request(client, key, action, kTunDefaultTimeouts);
}

Result<TunKey> read_tun_credentials(const std::filesystem::path& key_file) {
  // The file holds 32 numbers; far more than that is not a key file.
  constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
  // kFollow lets the last part of the path be a symbolic link.
  auto text = platform::read_regular_file(key_file, kMaxKeyFileBytes, platform::FinalLink::kFollow);
  // Must come before the general check below, which would report an oversized file as "not
  // installed" although it exists.
  if (!text && text.error().failure == platform::FileReadFailure::kTooLarge) {
    return fail(keys::kTunCredentialsCorrupt, key_file.string() + ": " + text.error().text);
  }
  if (!text) return fail(keys::kTunServiceNotInstalled, key_file.string() + ": " + text.error().text);

  // Duplicates are refused by the strict reader; what remains is the shape.
  Result<Json> doc = parse_json_strict(*text);
  if (!doc) return fail(keys::kTunCredentialsCorrupt, "struct Credentials: " + doc.error().detail);
  // Exactly one member: an extra one is refused even when the key itself is good.
  if (!doc->is_object() || doc->size() != 1 || !doc->contains("key")) {
    return fail(keys::kTunCredentialsCorrupt, "struct Credentials: expected exactly the member key");
  }
  const Json& bytes = (*doc)["key"];
  TunKey key{};
  if (!bytes.is_array() || bytes.size() != key.size()) {
    return fail(keys::kTunCredentialsCorrupt, "struct Credentials: key must hold 32 numbers");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The type is tested before the value is read, which refuses -1. The value is compared at 64
    // bits, before the narrowing below could turn 256 into 0.
    if (!bytes[i].is_number_unsigned() || bytes[i].get<std::uint64_t>() > 255) {
      return fail(keys::kTunCredentialsCorrupt, "struct Credentials: key byte out of range");
    }
    key[i] = static_cast<std::uint8_t>(bytes[i].get<std::uint64_t>());
  }
  return key;
}

Result<TunResponse> tun_service_status_request(TunServiceClient& client, const std::filesystem::path& key_file) {
  // The file is read again on each call, so a replaced key takes effect with the next request.
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  return checked_request(client, key, tun_action(TunActionKind::kStatus), kTunShortTimeouts);
}

Status request_protect_switch(TunServiceClient& client, const std::filesystem::path& key_file) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  // Status goes first: a service that cannot be reached, rejects the key or reports an error ends
  // the call before any switch is requested.
  ASSIGN_OR_RETURN(TunResponse status, tun_service_request_default(client, key, tun_action(TunActionKind::kStatus)));
  RETURN_IF_ERROR(check_tun_service_version(status));
  ASSIGN_OR_RETURN(TunResponse reply,
                   tun_service_request_default(client, key, tun_action(TunActionKind::kProtectSwitch)));
  // A reply without an error is not enough; traffic counts as blocked only when the service says
  // so.
  if (!reply.blocking) return fail(keys::kTunServiceOperationIncomplete);
  return {};
}

Status check_tun_service_version(const TunResponse&) { return {}; }

Result<std::string> new_request_id() { return platform::random_hex(16); }

Result<TunOperationLock> lock_tun_service() {
  // try_to_lock returns at once instead of queueing behind a long operation. The lock moves to the
  // caller, who must keep it for the whole operation; destroying it lets the next one in.
  TunOperationLock lock(g_operation_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return fail(keys::kTunServiceBusyConnectLater);
  return lock;
}

}  // namespace qm
