#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm {

namespace {

// "locale" is the interface language, and the last seven are the user's
// choices of what a connect runs (route mode and rule switches, nodes,
// chains and chain groups per profile; the connection mode) and the
// preferences every page shows (theme, tray speed, node sort, probe
// concurrency, the account's address): every page of the client shows the
// same ones and a restart keeps them, so they are kept here rather than in
// each page's own storage, whose origin a headless client's pages change
// with every start.
constexpr std::array<std::string_view, 23> kAllowedKeys = {
    "session",       "ipVisible",      "mainWindow",      "preferences",       "appPolicies",
    "subscriptions", "notifications",  "ipAutoRefresh",   "customRuleSets",    "appUpdateResume",
    "networkSettings", "networkSecurity", "appUpdateSettings", "activeSubscriptionId", "velmora.prefs.migrated",
    "locale",        "connectionChoices", "connectionMode", "theme",            "traySpeed",
    "nodeSort",      "probeConcurrency",  "account",
};

constexpr const char* kTooLarge = keys::kSettingsStoreTooLarge;

// The file's bytes; nothing when there is no file yet.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kSettingsMaxBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const platform::FileReadError& error = bytes.error();
  switch (error.failure) {
    case platform::FileReadFailure::kMissing:
      return std::optional<std::string>();
    case platform::FileReadFailure::kNotRegular:
      return fail(keys::kSettingsStoreInvalid, path.string() + ": " + error.text);
    case platform::FileReadFailure::kTooLarge:
      return fail(kTooLarge, path.string());
    case platform::FileReadFailure::kSystem:
      break;
  }
  return fail(keys::kFileReadFailed, path.string() + ": " + error.text);
}

SettingsStore::State load_state(const std::filesystem::path& path) {
  Result<std::optional<std::string>> read = read_settings_file(path);
  if (!read) return read.error();
  if (!*read) return Json::object();
  const std::string& bytes = **read;
  Result<Json> parsed = parse_json_strict(bytes, JsonLimits{.max_depth = kSettingsMaxDepth});
  if (!parsed) return Error{keys::kSettingsStoreInvalid, parsed.error().detail};
  if (!parsed->is_object()) return Error{keys::kSettingsStoreInvalid, "the top-level value is not an object"};
  if (Status written = atomic_write_file(path, bytes); !written) return written.error();
  return std::move(*parsed);
}

// Nesting depth of `value` (a scalar is 0), without recursion: values come
// from the front end and may be as deep as its parser allowed.
std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path path, State state)
    : path_(std::move(path)), state_(std::move(state)) {}

std::shared_ptr<SettingsStore> load_settings_store(const std::filesystem::path& path) {
  SettingsStore::State state = load_state(path);
  if (const Error* error = std::get_if<Error>(&state)) {
    spdlog::error("settings store {} failed to load: {}", path.string(), error->describe());
  }
  return std::make_shared<SettingsStore>(path, std::move(state));
}

Status validate_settings_key(std::string_view key) {
  if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) {
    return fail(keys::kSettingsKeyInvalid);
  }
  return {};
}

Result<std::optional<Json>> settings_store_get(SettingsStore& store, std::string_view key) {
  RETURN_IF_ERROR(validate_settings_key(key));
  auto state = store.state_.lock();
  if (state.poisoned()) return fail(keys::kSettingsStoreInvalid, "settings lock poisoned");
  if (const Error* error = std::get_if<Error>(&*state)) return fail(*error);
  const Json& object = std::get<Json>(*state);
  auto it = object.find(key);
  if (it == object.end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

Status settings_store_set(SettingsStore& store, std::string_view key, Json value) {
  RETURN_IF_ERROR(validate_settings_key(key));
  // The top-level object adds one level: a deeper value would be written,
  // then refused by the next start's load, and every setting would be lost.
  if (json_depth(value) >= kSettingsMaxDepth) return fail(keys::kSettingsStoreInvalid, "value nested too deeply");
  auto state = store.state_.lock();
  if (state.poisoned()) return fail(keys::kSettingsStoreInvalid, "settings lock poisoned");
  if (const Error* error = std::get_if<Error>(&*state)) return fail(*error);
  Json& object = std::get<Json>(*state);

  // Put the value in place, serialise, and put the old one back on failure:
  // the same result as editing a copy, without copying up to 32 MiB.
  std::string name(key);
  std::optional<Json> previous;
  if (auto it = object.find(name); it != object.end()) previous = std::move(*it);
  object[name] = std::move(value);
  auto restore = [&] {
    if (previous) {
      object[name] = std::move(*previous);
    } else {
      object.erase(name);
    }
  };

  std::string bytes = dump_json(object);
  if (bytes.size() > kSettingsMaxBytes) {
    restore();
    return fail(kTooLarge, std::to_string(bytes.size()) + " bytes");
  }
  if (Status written = atomic_write_file(store.path(), bytes); !written) {
    restore();
    return written;
  }
  return {};
}

}  // namespace qm
