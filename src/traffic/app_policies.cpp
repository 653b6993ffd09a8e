/*
 * Changes one application's route in up to three places: the profile file, the stored setting and,
 * while connected, the running core. apply_app_policies drives it: it reads and checks the stored
 * map, derives the next one, rewrites the profile, saves the setting and then pushes the map. The
 * old profile bytes, setting value and map are kept meanwhile, because a failed push writes them
 * back. Checks of the map and the building of the rules come before the first write, so a refusal
 * there changes nothing.
 */
#include "traffic/app_policies.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace qm::traffic {

namespace {

// The order here is the order of the three rules at the head of the rewritten profile.
constexpr std::array<std::string_view, 3> kPolicies = {"block", "proxy", "direct"};
// Marks a rule as one of ours: app_rule writes it and is_app_rule looks for it, so a changed
// prefix would leave rules in older profiles unrecognised and kept.
constexpr std::string_view kInboundPrefix = "quenmoor-app-";

// "inherit" is left out on purpose: it is a request to remove an entry and must not appear as a
// value in a map.
bool is_policy(std::string_view text) { return text == "direct" || text == "proxy" || text == "block"; }

Json map_json(const AppPolicyMap& map) {
  // Starting from an object makes an empty map read {} instead of null.
  Json out = Json::object();
  for (const auto& [name, policy] : map) out[name] = policy;
  return out;
}

// The stored setting as a map; the value as read is kept for a rollback
// (absent counts as null).
Result<AppPolicyMap> map_from_setting(const Json& value) {
  AppPolicyMap map;
  if (value.is_null()) return map;
  if (!value.is_object()) return fail(keys::kAppPolicyInvalid, "the stored policies are not an object");
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Only the type is checked here; names and policy words are left to validate_app_policies,
    // which the caller runs next.
    if (!it->is_string()) return fail(keys::kAppPolicyInvalid, "a stored policy is not a text");
    map.emplace(it.key(), it->get<std::string>());
  }
  return map;
}

// True only for a rule whose inbound is an array of exactly one of our names. A plain text inbound
// or a longer array belongs to the user and must survive the rewrite.
bool is_app_rule(const Json& rule) {
  if (!rule.is_object()) return false;
  auto inbound = rule.find("inbound");
  if (inbound == rule.end() || !inbound->is_array() || inbound->size() != 1 || !(*inbound)[0].is_string()) return false;
  const std::string& name = (*inbound)[0].get_ref<const std::string&>();
  for (std::string_view policy : kPolicies) {
    // With the length fixed, prefix and suffix cannot overlap or leave a gap, so this is full
    // equality without building a string: "quenmoor-app-block" is 13 + 5 = 18 bytes, while
    // "quenmoor-app-xblock" has 19 and fails.
    if (name.size() == kInboundPrefix.size() + policy.size() && name.starts_with(kInboundPrefix) &&
        name.ends_with(policy)) {
      return true;
    }
  }
  return false;
}

Json app_rule(std::string_view policy, const AppPolicyMap& map) {
  Json regexes = Json::array();
  for (const auto& [name, chosen] : map) {
    if (chosen == policy) regexes.push_back(app_path_regex(name));
  }
  // Matches only an empty path. It keeps the list from being empty, so a policy nobody chose still
  // yields a rule with a path condition.
  regexes.push_back("^$");
  Json rule = {{"inbound", Json::array({std::string(kInboundPrefix) + std::string(policy)})},
               {"process_path_regex", std::move(regexes)}};
  if (policy == "block") {
    rule["action"] = "reject";
  } else {
    rule["outbound"] = policy == "proxy" ? "select" : "direct";
  }
  return rule;
}

Result<std::string> read_profile_bounded(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxAppPolicyProfile, platform::FinalLink::kFollow);
  if (bytes) return std::move(*bytes);
  if (bytes.error().failure == platform::FileReadFailure::kTooLarge) {
    return fail(keys::kAppPolicyInvalid, "the profile is over 8 MiB");
  }
  return fail(bytes.error().text, path.string());
}

// The profile's previous bytes while the change may still be undone.
struct ProfileUndo {
  std::filesystem::path path;
  std::string bytes;
  bool restore() const { return atomic_write_file(path, bytes).has_value(); }
};

}  // namespace

Json app_policy_result_json(const AppPolicyResult& result) {
  return Json{{"policies", map_json(result.policies)}, {"applied", result.applied}, {"closed", result.closed}};
}

bool is_valid_app_path(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Plain char may be signed; without the cast a lead byte such as 0xC3 would be negative and
    // fail the control character test.
    auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F || b == '/' || b == '\\') return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  // The limit counts characters, not bytes: a two-byte letter followed by 255 ASCII ones is 257
  // bytes and passes.
  return utf8_length(name) <= 256;
}

Status validate_app_policies(const AppPolicyMap& map) {
  if (map.size() > kMaxAppPolicies) return fail(keys::kAppPolicyInvalid, "more than 1024 applications");
  for (const auto& [name, policy] : map) {
    if (!is_valid_app_path(name) || !is_policy(policy)) return fail(keys::kAppPolicyInvalid, "a bad entry");
  }
  // Measured on the same text that push_app_policies sends, quotes and separators included.
  if (dump_json(map_json(map)).size() > kMaxAppPolicyText) {
    return fail(keys::kAppPolicyInvalid, "the policies are over 256 KiB");
  }
  return {};
}

std::string app_path_regex(std::string_view name) {
  static constexpr std::string_view kSpecial = ".*+?^${}()|[]\\";
  std::string escaped;
  escaped.reserve(name.size() + 8);
  for (char c : name) {
    if (kSpecial.find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  bool exe = false;
  // The length test also guards the subtraction, which would wrap around for a shorter name.
  if (name.size() >= 4) {
    // Only this copy is lowered. The expression keeps the name as given and leaves case to (?i),
    // so "Chrome.EXE" becomes "Chrome\.EXE".
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    exe = tail == ".exe";
  }
  if (exe) return "(?i)(?:^|[\\\\/])" + escaped + "$";
  // For "foo" this matches both "/usr/bin/foo" and "/Applications/foo.app/Contents/MacOS/bar", but
  // not "/usr/bin/foobar".
  return "(?:^|/)" + escaped + "(?:\\.app/|$)";
}

Result<std::string> build_app_policy_rules(std::string_view profile, const AppPolicyMap& map) {
  ASSIGN_OR_RETURN(Json doc, parse_json_strict(profile, JsonLimits{128, true}));
  // The contains test has to come first: operator[] on a non-const object would insert a missing
  // "route" as null.
  if (!doc.is_object() || !doc.contains("route") || !doc["route"].is_object()) {
    return fail(keys::kAppPolicyInvalid, "the profile has no route object");
  }
  Json& route = doc["route"];
  // Ours go first, then the profile's other rules in their old order. They are moved out of the
  // old array, which is replaced as a whole right after.
  Json rules = Json::array();
  for (std::string_view policy : kPolicies) rules.push_back(app_rule(policy, map));
  if (auto old = route.find("rules"); old != route.end() && old->is_array()) {
    for (Json& rule : *old) {
      if (!is_app_rule(rule)) rules.push_back(std::move(rule));
    }
  }
  route["rules"] = std::move(rules);
  std::string text = dump_json(doc);
  // The same limit as for reading, so that the next change can read back what this one wrote.
  if (text.size() > kMaxAppPolicyProfile) return fail(keys::kAppPolicyInvalid, "the rewritten profile is over 8 MiB");
  return text;
}

Result<std::uint64_t> push_app_policies(const ControllerClient& client, const ControllerAccess& access,
                                        const AppPolicyMap& map) {
  Result<ControllerAnswer> answer = client.send(access, {"PUT", "/app-policies", dump_json(map_json(map)), true});
  if (!answer) return fail(keys::kAppPolicyUnavailable, answer.error().describe());
  if (answer->status < 200 || answer->status > 299) {
    return fail(keys::kAppPolicyUnavailable, "status " + std::to_string(answer->status));
  }
  if (answer->body.size() > kMaxPolicyAnswer) return fail(keys::kAppPolicyUnavailable, "answer over 4096 bytes");
  Result<Json> parsed = parse_json_strict(answer->body);
  if (!parsed || !parsed->is_object()) return fail(keys::kAppPolicyUnavailable, "answer is not an object");
  auto applied = parsed->find("applied");
  if (applied == parsed->end() || !applied->is_boolean()) return fail(keys::kAppPolicyUnavailable, "no applied");
  std::uint64_t closed = 0;
  // An absent count means 0. The second test below admits a non-negative value held as a signed
  // integer; -1 is refused.
  if (auto c = parsed->find("closed"); c != parsed->end()) {
    if (!c->is_number_unsigned() && !(c->is_number_integer() && c->get<std::int64_t>() >= 0)) {
      return fail(keys::kAppPolicyUnavailable, "closed is not an unsigned integer");
    }
    closed = c->get<std::uint64_t>();
  }
  // A well-formed refusal is a failure too, so that the caller rolls back.
  if (!applied->get<bool>()) return fail(keys::kAppPolicyUnavailable, "the core did not apply the policies");
  return closed;
}

Result<AppPolicyResult> apply_app_policies(ConnectionHold& core, const PolicyDeps& deps, const std::string& app,
                                           const std::string& policy) {
  ConnectionState state = core.phase();
  if (state != ConnectionState::kIdle && state != ConnectionState::kConnected && state != ConnectionState::kFailed) {
    return fail(keys::kConnectionBusy);
  }
  if (!is_valid_app_path(app) || !(is_policy(policy) || policy == "inherit")) return fail(keys::kAppPolicyInvalid);
  if (!deps.store) return fail(keys::kSettingsStoreInvalid, "no settings store");
  ASSIGN_OR_RETURN(std::optional<Json> stored, settings_store_get(*deps.store, kAppPolicySetting));
  // Kept as read for restoring the setting, while the parsed map is what a rollback pushes to the
  // core.
  Json previous_value = stored ? *stored : Json(nullptr);
  ASSIGN_OR_RETURN(AppPolicyMap previous, map_from_setting(previous_value));
  RETURN_IF_ERROR(validate_app_policies(previous));
  AppPolicyMap next = previous;
  if (policy == "inherit") {
    // Erasing an absent name is harmless, and the profile is still rewritten below.
    next.erase(app);
  } else {
    next[app] = policy;
  }
  RETURN_IF_ERROR(validate_app_policies(next));

  // Taken before anything is written, so a connected record without a controller is refused with
  // nothing to undo.
  std::optional<ControllerAccess> access;
  if (state == ConnectionState::kConnected) {
    if (!core.controller()) return fail(keys::kNotConnected);
    access = core.controller();
  }
  auto stop = [&] {
    if (deps.stop) {
      deps.stop(core);
    } else {
      (void)core.stop(false);
    }
  };

  std::optional<ProfileUndo> undo;
  if (const std::optional<std::filesystem::path>& profile = core.profile_path()) {
    ASSIGN_OR_RETURN(std::string bytes, read_profile_bounded(*profile));
    ASSIGN_OR_RETURN(std::string rewritten, build_app_policy_rules(bytes, next));
    // The old bytes move here before the file is replaced; a failed read or rebuild has already
    // returned with the file untouched.
    undo = ProfileUndo{*profile, std::move(bytes)};
    RETURN_IF_ERROR(atomic_write_file(*profile, rewritten));
  }

  // The core has not been told yet, so a failure here leaves only the profile to put back.
  if (Status saved = settings_store_set(*deps.store, kAppPolicySetting, map_json(next)); !saved) {
    if (undo && !undo->restore()) {
      stop();
      return fail(keys::kAppPolicyRestoreFailed, "the profile could not be written back");
    }
    return fail(saved.error());
  }
  if (!access) return AppPolicyResult{std::move(next), false, 0};
  if (!deps.client) return fail(keys::kAppPolicyUnavailable, "no controller client");

  Result<std::uint64_t> pushed = push_app_policies(*deps.client, *access, next);
  if (pushed) return AppPolicyResult{std::move(next), true, *pushed};

  // Undo in the order that leaves the least in doubt: the file the next
  // start reads, the setting, then the running core.
  bool profile_back = !undo || undo->restore();
  // Each step runs whatever the others gave, so one failure does not keep the rest from being
  // restored.
  bool setting_back = settings_store_set(*deps.store, kAppPolicySetting, previous_value).has_value();
  bool core_back = push_app_policies(*deps.client, *access, previous).has_value();
  if (profile_back && setting_back && core_back) return fail(pushed.error());
  stop();
  // When only the core could not be set back, the stop has settled that and the push's own error
  // is reported.
  if (!profile_back || !setting_back) return fail(keys::kAppPolicyRestoreFailed, pushed.error().detail);
  return fail(pushed.error());
}

Result<AppPolicyResult> set_application_policy_blocking(ConnectionHold& hold, const PolicyDeps& deps,
                                                        const std::string& app, const std::string& policy) {
  if (hold.poisoned()) return fail(keys::kConnectionBusy, "the connection record is poisoned");
  return apply_app_policies(hold, deps, app, policy);
}

}  // namespace qm::traffic
