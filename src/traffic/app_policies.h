#pragma once

// Per-application routing: the user gives one program its own route
// ("direct", "proxy" or "block"; "inherit" removes the choice). The choices
// live in the client setting "appPolicies" (a JSON object, name -> policy,
// in name order), are written into the saved profile as three route rules
// ahead of the profile's own (block, proxy, direct), and while connected are
// pushed to the running core's "/app-policies" so that they apply at once.
//
// After every outcome the profile, the setting and the core agree: a failed
// push rolls back the profile, the setting and the core's map; when a part
// of that rollback fails the connection is stopped and the answer is
// "native.appPolicyRestoreFailed".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_hold.h"
#include "connection/controller.h"
#include "settings/settings_store.h"

namespace qm::traffic {

using AppPolicyMap = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxAppPolicies = 1024;
inline constexpr std::size_t kMaxAppPolicyText = 262'144;
inline constexpr std::size_t kMaxAppPolicyProfile = 8'388'608;
inline constexpr std::size_t kMaxPolicyAnswer = 4096;
inline constexpr std::string_view kAppPolicySetting = "appPolicies";

struct AppPolicyResult {
  AppPolicyMap policies;
  bool applied = false;
  std::uint64_t closed = 0;
};

// {"policies": {...}, "applied", "closed"}.
Json app_policy_result_json(const AppPolicyResult& result);

// 1 to 256 Unicode scalar values of valid UTF-8, none a control character
// (U+0000-001F, U+007F-009F), "/" or "\": a file name, never a path.
bool is_valid_app_path(std::string_view name);

// At most 1024 entries, valid names, values "direct", "proxy" or "block",
// compact JSON text at most 262,144 bytes; else "native.appPolicyInvalid".
Status validate_app_policies(const AppPolicyMap& map);

// The process-path expression of one application: names ending in ".exe"
// (any case) match case-insensitively as the last path component; others
// as a component followed by ".app/" or the end of the path.
std::string app_path_regex(std::string_view name);

// The profile with the three application rules in front of its own rules
// (earlier application rules removed, so they never pile up), written
// compact with the members of every object in byte order. Errors: the JSON
// reader's ("native.jsonInvalid"); "native.appPolicyInvalid" when the root
// has no "route" object or the result passes 8 MiB.
Result<std::string> build_app_policy_rules(std::string_view profile, const AppPolicyMap& map);

// PUT "/app-policies" with the map, 3 s. Answers the core's "closed".
// Errors: "native.appPolicyUnavailable" for anything but a 2xx answer of at
// most 4,096 bytes reading {"applied": true, "closed"?: u64}.
Result<std::uint64_t> push_app_policies(const ControllerClient& client, const ControllerAccess& access,
                                        const AppPolicyMap& map);

// What a policy change works with besides the record.
struct PolicyDeps {
  SettingsStore* store = nullptr;
  const ControllerClient* client = nullptr;
  // Ends the connection when a rollback failed; unset: stop_connection,
  // keeping the TUN guard.
  std::function<void(ConnectionHold&)> stop;
};

// The whole change, with the connection held for all of it.
// Errors besides the above: "native.connectionBusy" (a transitional
// state), "native.notConnected" (CONNECTED without a controller), the
// settings store's and the file writer's texts, the system's text when the
// profile cannot be read.
Result<AppPolicyResult> apply_app_policies(ConnectionHold& core, const PolicyDeps& deps, const std::string& app,
                                           const std::string& policy);

// The command body, with the connection held ("native.connectionBusy" when
// its record is poisoned). The command waits for the hold without a thread
// (connection/connection_hold.h).
Result<AppPolicyResult> set_application_policy_blocking(ConnectionHold& hold, const PolicyDeps& deps,
                                                        const std::string& app, const std::string& policy);

}  // namespace qm::traffic
