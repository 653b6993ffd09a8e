#include "tun/tun_service.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/random.h"

namespace qm {

namespace {

class NoServiceClient final : public TunServiceClient {
 public:
  Result<TunResponse> request(const TunKey&, const TunAction&, const TunTimeouts&) override {
    return fail("native.tunServiceNotRunning");
  }
};

std::mutex g_operation_mutex;

// One exchange; a reply carrying "error" becomes an error with that text.
Result<TunResponse> checked_request(TunServiceClient& client, const TunKey& key, const TunAction& action,
                                    const TunTimeouts& timeouts) {
  Result<TunResponse> reply = client.request(key, action, timeouts);
  if (reply && reply->error) return fail(*reply->error);
  return reply;
}

}  // namespace

TunAction tun_action(TunActionKind kind, std::string session) {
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
  return "status";
}

Json tun_action_to_json(const TunAction& action) {
  Json out = Json::object();
  out["action"] = std::string(tun_action_name(action.kind));
  switch (action.kind) {
    case TunActionKind::kStatus:
    case TunActionKind::kProtectSwitch:
    case TunActionKind::kRelease:
      break;
    case TunActionKind::kFinishSwitch:
      out["session"] = action.session;
      out["arm"] = action.arm;
      break;
    case TunActionKind::kStart:
      out["session"] = action.session;
      out["config"] = action.config;
      out["kill_switch"] = action.kill_switch;
      break;
    case TunActionKind::kHeartbeat:
    case TunActionKind::kStop:
    case TunActionKind::kArm:
      out["session"] = action.session;
      break;
  }
  return out;
}

std::shared_ptr<TunServiceClient> make_tun_service_client() { return std::make_shared<NoServiceClient>(); }

Result<TunResponse> tun_service_request_default(TunServiceClient& client, const TunKey& key,
                                                const TunAction& action) {
  return checked_request(client, key, action, kTunDefaultTimeouts);
}

Result<TunKey> read_tun_credentials(const std::filesystem::path& key_file) {
  std::ifstream in(key_file, std::ios::binary);
  if (!in) return fail("native.tunServiceNotInstalled", key_file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("native.tunServiceNotInstalled", key_file.string());

  // Duplicates are refused by the strict reader; what remains is the shape.
  Result<Json> doc = parse_json_strict(text);
  if (!doc) return fail("native.tunCredentialsCorrupt", "struct Credentials: " + doc.error().detail);
  if (!doc->is_object() || doc->size() != 1 || !doc->contains("key")) {
    return fail("native.tunCredentialsCorrupt", "struct Credentials: expected exactly the member key");
  }
  const Json& bytes = (*doc)["key"];
  TunKey key{};
  if (!bytes.is_array() || bytes.size() != key.size()) {
    return fail("native.tunCredentialsCorrupt", "struct Credentials: key must hold 32 numbers");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!bytes[i].is_number_unsigned() || bytes[i].get<std::uint64_t>() > 255) {
      return fail("native.tunCredentialsCorrupt", "struct Credentials: key byte out of range");
    }
    key[i] = static_cast<std::uint8_t>(bytes[i].get<std::uint64_t>());
  }
  return key;
}

Result<TunResponse> tun_service_status_request(TunServiceClient& client, const std::filesystem::path& key_file) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  return checked_request(client, key, tun_action(TunActionKind::kStatus), kTunShortTimeouts);
}

Status request_protect_switch(TunServiceClient& client, const std::filesystem::path& key_file) {
  ASSIGN_OR_RETURN(TunKey key, read_tun_credentials(key_file));
  ASSIGN_OR_RETURN(TunResponse status, tun_service_request_default(client, key, tun_action(TunActionKind::kStatus)));
  RETURN_IF_ERROR(check_tun_service_version(status));
  ASSIGN_OR_RETURN(TunResponse reply,
                   tun_service_request_default(client, key, tun_action(TunActionKind::kProtectSwitch)));
  if (!reply.blocking) return fail("native.tunServiceOperationIncomplete");
  return {};
}

Status check_tun_service_version(const TunResponse&) { return {}; }

Result<std::string> new_request_id() { return platform::random_hex(16); }

Result<TunOperationLock> lock_tun_service() {
  TunOperationLock lock(g_operation_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return fail("native.tunServiceBusyConnectLater");
  return lock;
}

}  // namespace qm
