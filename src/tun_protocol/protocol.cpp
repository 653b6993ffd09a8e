#include "tun_protocol/protocol.h"

#include <limits>
#include <set>

#include "base/message_keys.h"

namespace qm {

namespace {

constexpr TunActionKind kAllKinds[] = {TunActionKind::kStatus,    TunActionKind::kProtectSwitch,
                                       TunActionKind::kFinishSwitch, TunActionKind::kStart,
                                       TunActionKind::kHeartbeat, TunActionKind::kStop,
                                       TunActionKind::kArm,       TunActionKind::kRelease};

std::string text(const std::string& value) { return dump_json(Json(value)); }
const char* flag(bool value) { return value ? "true" : "false"; }

// The members a variant carries besides "action".
std::set<std::string> members_of(TunActionKind kind) {
  switch (kind) {
    case TunActionKind::kStatus:
    case TunActionKind::kProtectSwitch:
    case TunActionKind::kRelease:
      return {};
    case TunActionKind::kFinishSwitch:
      return {"session", "arm"};
    case TunActionKind::kStart:
      return {"config", "session", "kill_switch"};
    case TunActionKind::kHeartbeat:
    case TunActionKind::kStop:
    case TunActionKind::kArm:
      return {"session"};
  }
  return {};
}

Result<TunActionKind> kind_named(const Json& name) {
  if (name.is_string()) {
    for (TunActionKind kind : kAllKinds) {
      if (name.get<std::string>() == tun_action_name(kind)) return kind;
    }
  }
  return fail(keys::kTunRequestInvalid, "unknown action");
}

std::unexpected<Error> invalid_reply(std::string why) { return fail(keys::kTunMessageInvalid, std::move(why)); }

Status read_bool(const Json& object, const char* name, bool& out, bool required) {
  auto it = object.find(name);
  if (it == object.end()) return required ? invalid_reply(std::string("missing ") + name) : Status{};
  if (!it->is_boolean()) return invalid_reply(std::string(name) + " is not a boolean");
  out = it->get<bool>();
  return {};
}

Status read_optional_text(const Json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return invalid_reply(std::string(name) + " is not a string");
  out = it->get<std::string>();
  return {};
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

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

std::string encode_request(const TunRequest& request) {
  const TunAction& action = request.action;
  std::string out = "{\"id\":" + text(request.id) + ",\"time\":" + std::to_string(request.time) +
                    ",\"action\":{\"action\":\"" + std::string(tun_action_name(action.kind)) + "\"";
  switch (action.kind) {
    case TunActionKind::kStatus:
    case TunActionKind::kProtectSwitch:
    case TunActionKind::kRelease:
      break;
    case TunActionKind::kFinishSwitch:
      out += ",\"session\":" + text(action.session) + ",\"arm\":" + flag(action.arm);
      break;
    case TunActionKind::kStart:
      // The library's objects keep their members sorted by name, which is
      // the order the configuration must travel in.
      out += ",\"config\":" + dump_json(action.config) + ",\"session\":" + text(action.session) +
             ",\"kill_switch\":" + flag(action.kill_switch);
      break;
    case TunActionKind::kHeartbeat:
    case TunActionKind::kStop:
    case TunActionKind::kArm:
      out += ",\"session\":" + text(action.session);
      break;
  }
  return out + "}}";
}

Result<TunRequest> parse_request(std::string_view body) {
  Result<Json> doc = parse_json_strict(body);
  if (!doc) return fail(keys::kTunRequestInvalid, doc.error().detail);
  const Json& root = *doc;
  if (!root.is_object() || root.size() != 3 || !root.contains("id") || !root.contains("time") ||
      !root.contains("action")) {
    return fail(keys::kTunRequestInvalid, "expected exactly id, time and action");
  }
  TunRequest request;
  if (!root["id"].is_string()) return fail(keys::kTunRequestInvalid, "id is not a string");
  request.id = root["id"].get<std::string>();
  if (!root["time"].is_number_unsigned()) return fail(keys::kTunRequestInvalid, "time is not an unsigned integer");
  request.time = root["time"].get<std::uint64_t>();

  const Json& action = root["action"];
  if (!action.is_object() || !action.contains("action")) return fail(keys::kTunRequestInvalid, "action is not tagged");
  ASSIGN_OR_RETURN(request.action.kind, kind_named(action["action"]));
  std::set<std::string> expected = members_of(request.action.kind);
  if (action.size() != expected.size() + 1) return fail(keys::kTunRequestInvalid, "unexpected action members");
  for (const std::string& name : expected) {
    if (!action.contains(name)) return fail(keys::kTunRequestInvalid, "missing " + name);
  }
  if (expected.contains("session")) {
    if (!action["session"].is_string()) return fail(keys::kTunRequestInvalid, "session is not a string");
    request.action.session = action["session"].get<std::string>();
  }
  for (const char* name : {"arm", "kill_switch"}) {
    if (!expected.contains(name)) continue;
    if (!action[name].is_boolean()) return fail(keys::kTunRequestInvalid, std::string(name) + " is not a boolean");
    (std::string_view(name) == "arm" ? request.action.arm : request.action.kill_switch) = action[name].get<bool>();
  }
  if (expected.contains("config")) request.action.config = action["config"];
  return request;
}

Result<TunResponse> parse_response(std::string_view body) {
  Result<Json> doc = parse_json_strict(body);
  if (!doc) return invalid_reply(doc.error().detail);
  const Json& root = *doc;
  if (!root.is_object()) return invalid_reply("not an object");

  TunResponse reply;
  auto id = root.find("id");
  if (id == root.end() || !id->is_string()) return invalid_reply("id missing or not a string");
  reply.id = id->get<std::string>();
  auto protocol = root.find("protocol");
  if (protocol == root.end() || !protocol->is_number_unsigned() ||
      protocol->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return invalid_reply("protocol missing or not an unsigned 32-bit integer");
  }
  reply.protocol = static_cast<std::uint32_t>(protocol->get<std::uint64_t>());
  RETURN_IF_ERROR(read_bool(root, "running", reply.running, true));
  RETURN_IF_ERROR(read_bool(root, "ready", reply.ready, false));
  RETURN_IF_ERROR(read_bool(root, "blocking", reply.blocking, false));
  RETURN_IF_ERROR(read_bool(root, "protection_requested", reply.protection_requested, false));
  RETURN_IF_ERROR(read_optional_text(root, "session", reply.session));
  RETURN_IF_ERROR(read_optional_text(root, "error", reply.error));
  RETURN_IF_ERROR(read_optional_text(root, "core_sha256", reply.core_sha256));
  RETURN_IF_ERROR(read_optional_text(root, "helper_sha256", reply.helper_sha256));
  RETURN_IF_ERROR(read_optional_text(root, "protection_error", reply.protection_error));
  if (auto logs = root.find("logs"); logs != root.end()) {
    if (!logs->is_array()) return invalid_reply("logs is not an array");
    for (const Json& line : *logs) {
      if (!line.is_string()) return invalid_reply("a log line is not a string");
      reply.logs.push_back(line.get<std::string>());
    }
  }
  return reply;
}

Result<TunKey> parse_tun_credentials(std::string_view text) {
  Result<Json> doc = parse_json_strict(text);
  if (!doc) return fail(keys::kTunCredentialsCorrupt, "struct Credentials: " + doc.error().detail);
  if (!doc->is_object() || doc->size() != 1 || !doc->contains("key")) {
    return fail(keys::kTunCredentialsCorrupt, "struct Credentials: expected exactly the member key");
  }
  const Json& bytes = (*doc)["key"];
  TunKey key{};
  if (!bytes.is_array() || bytes.size() != key.size()) {
    return fail(keys::kTunCredentialsCorrupt, "struct Credentials: key must hold 32 numbers");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!bytes[i].is_number_unsigned() || bytes[i].get<std::uint64_t>() > 255) {
      return fail(keys::kTunCredentialsCorrupt, "struct Credentials: key byte out of range");
    }
    key[i] = static_cast<std::uint8_t>(bytes[i].get<std::uint64_t>());
  }
  return key;
}

Json tun_credentials_to_json(const TunKey& key) {
  Json bytes = Json::array();
  for (std::uint8_t b : key) bytes.push_back(b);
  return Json{{"key", std::move(bytes)}};
}

std::string encode_response(const TunResponse& response) {
  Json logs = Json::array();
  for (const std::string& line : response.logs) logs.push_back(line);
  Json out{{"id", response.id},
           {"protocol", response.protocol},
           {"running", response.running},
           {"ready", response.ready},
           {"session", optional_json(response.session)},
           {"error", optional_json(response.error)},
           {"logs", std::move(logs)},
           {"core_sha256", optional_json(response.core_sha256)},
           {"helper_sha256", optional_json(response.helper_sha256)},
           {"blocking", response.blocking},
           {"protection_requested", response.protection_requested},
           {"protection_error", optional_json(response.protection_error)}};
  return dump_json(out);
}

}  // namespace qm
