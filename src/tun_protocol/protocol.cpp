/*
 * Turns requests, replies and the channel key into JSON and back. Requests and replies are written
 * member by member in a fixed order. They are read by a strict SAX parse whose events fill the
 * record directly: key() notes which member comes next, the value event after it stores or refuses
 * the value, and complete() then judges the members as a whole, so it must run before the record
 * is taken. members_of tells the request reader what an action carries, and the switch in
 * encode_request must agree with it.
 */
#include "tun_protocol/protocol.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <limits>

#include "base/json_tree.h"
#include "base/message_keys.h"

namespace qm {

namespace {

// kind_named searches this list, so a new kind must be added here as well as to tun_action_name
// and members_of, or its requests are refused as unknown.
constexpr TunActionKind kAllKinds[] = {TunActionKind::kStatus,    TunActionKind::kProtectSwitch,
                                       TunActionKind::kFinishSwitch, TunActionKind::kStart,
                                       TunActionKind::kHeartbeat, TunActionKind::kStop,
                                       TunActionKind::kArm,       TunActionKind::kRelease};

// An absent value is written as null and an empty string as "", so the two stay distinct.
void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

const char* flag(bool value) { return value ? "true" : "false"; }

// An action object's members as bits, for the sets a variant carries.
constexpr unsigned kActionTag = 1;
// One bit per member lets a single comparison find missing or extra members: a start expects 16 +
// 2 + 8 and the tag's 1, which is 27.
constexpr unsigned kActionSession = 2;
constexpr unsigned kActionArm = 4;
constexpr unsigned kActionKillSwitch = 8;
constexpr unsigned kActionConfig = 16;

// The members a variant carries besides "action".
unsigned members_of(TunActionKind kind) {
  switch (kind) {
    case TunActionKind::kStatus:
    case TunActionKind::kProtectSwitch:
    case TunActionKind::kRelease:
      return 0;
    case TunActionKind::kFinishSwitch:
      return kActionSession | kActionArm;
    case TunActionKind::kStart:
      return kActionConfig | kActionSession | kActionKillSwitch;
    case TunActionKind::kHeartbeat:
    case TunActionKind::kStop:
    case TunActionKind::kArm:
      return kActionSession;
  }
  return 0;
}

// Compares with the names that encode_request writes, so both directions share one spelling.
std::optional<TunActionKind> kind_named(std::string_view name) {
  for (TunActionKind kind : kAllKinds) {
    if (name == tun_action_name(kind)) return kind;
  }
  return std::nullopt;
}

// Reads a request as the parser meets its members, into the record itself:
// only a start's configuration becomes a tree. Accepts exactly what the
// service accepts: the three members, the variant's members with their
// types, nothing else.
class RequestReader final : public StrictSaxReader {
 public:
  TunRequest request;

  // What the members left to check once the whole text has been read.
  bool complete() {
    // 7 is kId | kTime | kAction, so all three members were met.
    if (root_seen_ != 7) return refuse("expected exactly id, time and action");
    if (!kind_) return refuse("action is not tagged");
    request.action.kind = *kind_;
    // The kind may arrive after the other action members, so the set can be judged only now. A
    // heartbeat expects 1 + 2 = 3: with an arm it has 7 and the extra 4 is refused, without a
    // session it has 1 and is refused as incomplete.
    unsigned expected = members_of(*kind_) | kActionTag;
    if ((action_seen_ & ~expected) != 0) return refuse("unexpected action members");
    if (action_seen_ != expected) return refuse("missing action members");
    if (expected & kActionConfig) request.action.config = config_.take();
    return true;
  }

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override {
    // Stored only at the action's own level; a boolean inside the configuration goes to the tree,
    // even under a name such as "arm".
    if (!config_.building() && depth_ == 2 && (member_ == kActionArm || member_ == kActionKillSwitch)) {
      (member_ == kActionArm ? request.action.arm : request.action.kill_switch) = value;
      return true;
    }
    return scalar(Json(value));
  }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    // The parser reports a negative number through number_integer, so -1 ends in scalar and is
    // refused.
    if (!config_.building() && depth_ == 1 && member_ == kTime) {
      request.time = value;
      return true;
    }
    return scalar(Json(value));
  }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override {
    if (!config_.building()) {
      if (depth_ == 1 && member_ == kId) {
        request.id = std::move(value);
        return true;
      }
      if (depth_ == 2 && member_ == kActionSession) {
        request.action.session = std::move(value);
        return true;
      }
      if (depth_ == 2 && member_ == kActionTag) {
        // The name is resolved at once, so an unknown action stops the parse at this value.
        kind_ = kind_named(value);
        return kind_ ? true : refuse("unknown action");
      }
    }
    return scalar(Json(std::move(value)));
  }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // From here on the builder takes the events, and depth_ stays at 2 until the configuration
    // closes.
    if (config_.building() || (depth_ == 2 && member_ == kActionConfig)) return config_.open(Json::object(), 2, error);
    if (depth_ == 0 || (depth_ == 1 && member_ == kAction)) {
      ++depth_;
      return true;
    }
    // An object where a plain value belongs: scalar picks the message from the depth and the
    // member.
    return scalar(Json::object());
  }
  bool end_object() override {
    if (config_.building()) {
      config_.close();
      return true;
    }
    // Reached for the action (2 to 1) and then the request (1 to 0); objects in the configuration
    // return above.
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (config_.building() || (depth_ == 2 && member_ == kActionConfig)) return config_.open(Json::array(), 2, error);
    return scalar(Json::array());
  }
  bool end_array() override {
    // Needs no check for building: start_array refuses arrays outside the configuration, so one
    // that ends here was opened by the builder.
    config_.close();
    return true;
  }

  bool key(string_t& name) override {
    // Names inside the configuration belong to the builder and must not touch member_ or the seen
    // bits.
    if (config_.building()) return config_.key(name, error);
    if (depth_ == 1) {
      member_ = name == "id" ? kId : name == "time" ? kTime : name == "action" ? kAction : 0u;
      if (member_ == 0) return refuse("expected exactly id, time and action");
      if (root_seen_ & member_) return refuse("duplicate member \"" + name + "\"");
      root_seen_ |= member_;
      return true;
    }
    // Depth 2 is the one level left, as keys come at depth 1, at depth 2 or inside the
    // configuration.
    member_ = name == "action"        ? kActionTag
              : name == "session"     ? kActionSession
              : name == "arm"         ? kActionArm
              : name == "kill_switch" ? kActionKillSwitch
              : name == "config"      ? kActionConfig
                                      : 0u;
    if (member_ == 0) return refuse("unexpected action members");
    if (action_seen_ & member_) return refuse("duplicate member \"" + name + "\"");
    // Marked when the name is met, before its value. This is enough, since a value of the wrong
    // type ends the parse.
    action_seen_ |= member_;
    return true;
  }

 private:
  // The request's members as bits.
  static constexpr unsigned kId = 1;
  static constexpr unsigned kTime = 2;
  static constexpr unsigned kAction = 4;

  // A value the reader met where it wanted another type, or inside the
  // configuration.
  bool scalar(Json&& value) {
    // A plain value directly at "config" is accepted as the configuration too; its shape is not
    // checked here.
    if (config_.building() || (depth_ == 2 && member_ == kActionConfig)) {
      config_.put(std::move(value));
      return true;
    }
    if (depth_ == 0) return refuse("expected exactly id, time and action");
    if (depth_ == 1) {
      return refuse(member_ == kId     ? "id is not a string"
                    : member_ == kTime ? "time is not an unsigned integer"
                                       : "action is not tagged");
    }
    return refuse(member_ == kActionTag       ? "unknown action"
                  : member_ == kActionSession ? "session is not a string"
                  : member_ == kActionArm     ? "arm is not a boolean"
                                              : "kill_switch is not a boolean");
  }

  int depth_ = 0;  // 1 inside the request, 2 inside its action
  // Holds a bit of one of two sets, chosen by depth_: 2 means kTime at depth 1 but kActionSession
  // at depth 2. It has to be read together with depth_.
  unsigned member_ = 0;
  unsigned root_seen_ = 0;
  unsigned action_seen_ = 0;
  std::optional<TunActionKind> kind_;
  JsonTreeBuilder config_;
};

// The reply's members, as bits.
enum ReplyMember : unsigned {
  // Zero, so it cannot coincide with a known member's bit; the reader tests for it to decide
  // whether to skip a value.
  kUnknownMember = 0,
  kReplyId = 1u << 0,
  kProtocol = 1u << 1,
  kRunning = 1u << 2,
  kReady = 1u << 3,
  kBlocking = 1u << 4,
  kProtectionRequested = 1u << 5,
  kSession = 1u << 6,
  kError = 1u << 7,
  kCoreSha = 1u << 8,
  kHelperSha = 1u << 9,
  kProtectionError = 1u << 10,
  kLogs = 1u << 11,
};

struct NamedMember {
  std::string_view name;
  ReplyMember member;
};
// Used both to recognise a name and, in wrong_type, to name the member in an error, so a new
// member needs its row here.
constexpr NamedMember kReplyMembers[] = {
    {"id", kReplyId},         {"protocol", kProtocol},     {"running", kRunning},
    {"ready", kReady},        {"blocking", kBlocking},     {"protection_requested", kProtectionRequested},
    {"session", kSession},    {"error", kError},           {"core_sha256", kCoreSha},
    {"helper_sha256", kHelperSha}, {"protection_error", kProtectionError}, {"logs", kLogs},
};

// Reads a reply as the parser meets its members, into the record itself:
// nothing becomes a tree but the members it does not know, which are
// checked as the strict reader checks them and dropped.
class ReplyReader final : public StrictSaxReader {
 public:
  TunResponse reply;

  bool complete() {
    // A seen bit proves the type as well, because a wrong type has already stopped the parse.
    // Members other than these three may be absent and keep the record's initial values.
    if (!(seen_ & kReplyId)) return refuse("id missing or not a string");
    if (!(seen_ & kProtocol)) return refuse("protocol missing or not an unsigned 32-bit integer");
    if (!(seen_ & kRunning)) return refuse("missing running");
    return true;
  }

  bool null() override {
    if (skipping()) return skip(Json(nullptr));
    // Null is accepted for the optional texts and leaves them unset, which matches what
    // encode_response writes for an absent one.
    switch (member_) {
      case kSession:
      case kError:
      case kCoreSha:
      case kHelperSha:
      case kProtectionError:
        return depth_ == 1 && !in_logs_ ? true : wrong_type();
      default:
        return wrong_type();
    }
  }
  bool boolean(bool value) override {
    if (skipping()) return skip(Json(value));
    if (depth_ != 1 || in_logs_) return wrong_type();
    switch (member_) {
      case kRunning: reply.running = value; return true;
      case kReady: reply.ready = value; return true;
      case kBlocking: reply.blocking = value; return true;
      case kProtectionRequested: reply.protection_requested = value; return true;
      default: return wrong_type();
    }
  }
  // Known members take no signed or fractional number: "protocol":-1 arrives here and
  // "protocol":1.0 in number_float, and both are refused.
  bool number_integer(number_integer_t value) override { return skipping() ? skip(Json(value)) : wrong_type(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (skipping()) return skip(Json(value));
    // Compared at 64 bits before the cast, so 4294967296 is refused instead of wrapping to 0.
    if (depth_ != 1 || in_logs_ || member_ != kProtocol || value > std::numeric_limits<std::uint32_t>::max()) {
      return wrong_type();
    }
    reply.protocol = static_cast<std::uint32_t>(value);
    return true;
  }
  bool number_float(number_float_t value, const string_t&) override {
    return skipping() ? skip(Json(value)) : wrong_type();
  }
  bool string(string_t& value) override {
    if (skipping()) return skip(Json(std::move(value)));
    // Log lines are appended in the order they arrive; member_ stays kLogs for the whole array.
    if (in_logs_) {
      reply.logs.push_back(std::move(value));
      return true;
    }
    if (depth_ != 1) return wrong_type();
    switch (member_) {
      case kReplyId: reply.id = std::move(value); return true;
      case kSession: reply.session = std::move(value); return true;
      case kError: reply.error = std::move(value); return true;
      case kCoreSha: reply.core_sha256 = std::move(value); return true;
      case kHelperSha: reply.helper_sha256 = std::move(value); return true;
      case kProtectionError: reply.protection_error = std::move(value); return true;
      default: return wrong_type();
    }
  }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // An object is accepted as the reply itself or within an unknown member; as the value of a
    // known one it has the wrong type.
    if (unknown_.building() || (depth_ == 1 && !in_logs_ && member_ == kUnknownMember)) {
      return unknown_.open(Json::object(), 1, error);
    }
    if (depth_ != 0) return wrong_type();
    depth_ = 1;
    return true;
  }
  bool end_object() override {
    if (unknown_.building()) {
      unknown_.close();
      return true;
    }
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override {
    if (unknown_.building() || (depth_ == 1 && !in_logs_ && member_ == kUnknownMember)) {
      return unknown_.open(Json::array(), 1, error);
    }
    // Logs is the one known member that is an array, and in_logs_ being set already means a nested
    // array, which is refused.
    if (depth_ != 1 || in_logs_ || member_ != kLogs) return wrong_type();
    in_logs_ = true;
    return true;
  }
  bool end_array() override {
    if (unknown_.building()) {
      unknown_.close();
    } else {
      // The array that ends here is the logs, since others belong to the builder or were refused
      // on opening.
      in_logs_ = false;
    }
    return true;
  }

  bool key(string_t& name) override {
    if (unknown_.building()) return unknown_.key(name, error);
    member_ = kUnknownMember;
    for (const NamedMember& known : kReplyMembers) {
      if (name == known.name) member_ = known.member;
    }
    // Known names are checked by their bit and unknown ones by the list of names met so far.
    // {"error":null,"error":"x"} is refused although the first value set nothing.
    bool repeated = member_ == kUnknownMember
                        ? std::find(unknown_names_.begin(), unknown_names_.end(), name) != unknown_names_.end()
                        : (seen_ & member_) != 0;
    if (repeated) return refuse("duplicate member \"" + name + "\"");
    if (member_ == kUnknownMember) {
      // The name may be moved from now, as the messages that need it are behind us.
      unknown_names_.push_back(std::move(name));
    } else {
      seen_ |= member_;
    }
    return true;
  }

 private:
  // Inside, or at the value of, a member the reader does not know.
  bool skipping() const { return unknown_.building() || (depth_ == 1 && !in_logs_ && member_ == kUnknownMember); }
  bool skip(Json&& value) {
    unknown_.put(std::move(value));
    return true;
  }

  // Tests from the outside in: no reply yet, then a log line, then the member by its name.
  bool wrong_type() {
    if (depth_ == 0) return refuse("not an object");
    if (in_logs_) return refuse("a log line is not a string");
    for (const NamedMember& known : kReplyMembers) {
      if (known.member == member_) return refuse(std::string(known.name) + " has the wrong type");
    }
    return refuse("wrong type");
  }

  int depth_ = 0;  // 1 inside the reply
  bool in_logs_ = false;
  ReplyMember member_ = kUnknownMember;
  unsigned seen_ = 0;
  std::vector<std::string> unknown_names_;
  JsonTreeBuilder unknown_;
};

}  // namespace

// Leaves arm, kill_switch and config at their initial values, so the caller sets them for
// finish_switch and start.
TunAction tun_action(TunActionKind kind, std::string session) {
  TunAction action;
  action.kind = kind;
  action.session = std::move(session);
  return action;
}

// These words travel in the JSON unescaped, so a new one must need no escaping.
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

// Checks nothing: the members written follow from the kind, and fields the kind does not use are
// left out even when set. A stop with id "a", time 5 and session "s" gives
// {"id":"a","time":5,"action":{"action":"stop","session":"s"}}.
std::string encode_request(const TunRequest& request) {
  const TunAction& action = request.action;
  std::string out;
  // An estimate to save reallocations; a start outgrows it by its configuration and the string
  // simply grows.
  out.reserve(96 + request.id.size() + action.session.size());
  out += "{\"id\":";
  append_json_string(out, request.id);
  out += ",\"time\":";
  out += std::to_string(request.time);
  out += ",\"action\":{\"action\":\"";
  out += tun_action_name(action.kind);
  out += '"';
  switch (action.kind) {
    case TunActionKind::kStatus:
    case TunActionKind::kProtectSwitch:
    case TunActionKind::kRelease:
      break;
    case TunActionKind::kFinishSwitch:
      out += ",\"session\":";
      append_json_string(out, action.session);
      out += ",\"arm\":";
      out += flag(action.arm);
      break;
    case TunActionKind::kStart:
      // The library's objects keep their members sorted by name, which is
      // the order the configuration must travel in.
      out += ",\"config\":";
      out += dump_json(action.config);
      out += ",\"session\":";
      append_json_string(out, action.session);
      out += ",\"kill_switch\":";
      out += flag(action.kill_switch);
      break;
    case TunActionKind::kHeartbeat:
    case TunActionKind::kStop:
    case TunActionKind::kArm:
      out += ",\"session\":";
      append_json_string(out, action.session);
      break;
  }
  out += "}}";
  return out;
}

Result<TunRequest> parse_request(std::string_view body) {
  RequestReader reader;
  // Two kinds of refusal: the parse stops at bad syntax or a bad member and returns the reason,
  // while complete() finds what is missing at the end and leaves its reason in reader.error.
  if (std::optional<std::string> why = sax_parse_strict(body, reader)) return fail(keys::kTunRequestInvalid, *why);
  if (!reader.complete()) return fail(keys::kTunRequestInvalid, reader.error);
  return std::move(reader.request);
}

// Works as parse_request does, but tolerates unknown members, so a reply may carry additional ones
// without being refused.
Result<TunResponse> parse_response(std::string_view body) {
  ReplyReader reader;
  if (std::optional<std::string> why = sax_parse_strict(body, reader)) return fail(keys::kTunMessageInvalid, *why);
  if (!reader.complete()) return fail(keys::kTunMessageInvalid, reader.error);
  return std::move(reader.reply);
}

Result<TunKey> parse_tun_credentials(std::string_view text) {
  Result<Json> doc = parse_json_strict(text);
  if (!doc) return fail(keys::kTunCredentialsCorrupt, "struct Credentials: " + doc.error().detail);
  // With a size of one, finding "key" also proves that there is no other member.
  if (!doc->is_object() || doc->size() != 1 || !doc->contains("key")) {
    return fail(keys::kTunCredentialsCorrupt, "struct Credentials: expected exactly the member key");
  }
  const Json& bytes = (*doc)["key"];
  TunKey key{};
  // The length must match exactly, as a short array would leave zero bytes at the end of the key.
  if (!bytes.is_array() || bytes.size() != key.size()) {
    return fail(keys::kTunCredentialsCorrupt, "struct Credentials: key must hold 32 numbers");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The type test comes first and excludes negative numbers, fractions and strings; then 255
    // passes and 256 is refused, so the cast below loses nothing.
    if (!bytes[i].is_number_unsigned() || bytes[i].get<std::uint64_t>() > 255) {
      return fail(keys::kTunCredentialsCorrupt, "struct Credentials: key byte out of range");
    }
    key[i] = static_cast<std::uint8_t>(bytes[i].get<std::uint64_t>());
  }
  return key;
}

// The inverse of parse_tun_credentials: bytes go out as plain numbers, so a key of 1, 2 and so on
// starts as {"key":[1,2.
Json tun_credentials_to_json(const TunKey& key) {
  Json bytes = Json::array();
  for (std::uint8_t b : key) bytes.push_back(b);
  return Json{{"key", std::move(bytes)}};
}

std::string encode_response(const TunResponse& response) {
  // The members in ascending byte order of their names, as the JSON
  // library writes an object.
  std::string out;
  out.reserve(320 + response.id.size());
  // All twelve members are written whatever their values, so the reader finds its three required
  // ones. A new member must be placed by its name: "protection_requested" comes before "protocol"
  // because "e" sorts before "o".
  out += "{\"blocking\":";
  out += flag(response.blocking);
  out += ",\"core_sha256\":";
  append_optional_text(out, response.core_sha256);
  out += ",\"error\":";
  append_optional_text(out, response.error);
  out += ",\"helper_sha256\":";
  append_optional_text(out, response.helper_sha256);
  out += ",\"id\":";
  append_json_string(out, response.id);
  out += ",\"logs\":[";
  for (std::size_t i = 0; i < response.logs.size(); ++i) {
    // The comma goes before each line but the first: no lines give [], two give ["a","b"].
    if (i > 0) out += ',';
    append_json_string(out, response.logs[i]);
  }
  out += "],\"protection_error\":";
  append_optional_text(out, response.protection_error);
  out += ",\"protection_requested\":";
  out += flag(response.protection_requested);
  out += ",\"protocol\":";
  out += std::to_string(response.protocol);
  out += ",\"ready\":";
  out += flag(response.ready);
  out += ",\"running\":";
  out += flag(response.running);
  out += ",\"session\":";
  append_optional_text(out, response.session);
  out += '}';
  return out;
}

}  // namespace qm
