#include "subscriptions/subscriptions_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <system_error>

#include <openssl/evp.h>

#include "base/app_identity.h"
#include "base/messages.h"
#include "base/strings.h"
#include "host/app.h"
#include "host/args.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "subscriptions/subscriptions_commands.h"

namespace qm {

namespace {

constexpr std::string_view kSourceSuffix = ".source";
constexpr std::size_t kDigestLength = 64;

// Held for a whole save: without it one save's pruning can delete the copy
// another save has just written for its own list.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only names the store itself could have made are pruned; anything else a
// user put into the folder stays. Upper-case digests count as ours too,
// because the kept names are always lower case and such a file is stale.
bool is_source_copy_name(const std::string& name) {
  if (name.size() != kDigestLength + kSourceSuffix.size() || !name.ends_with(kSourceSuffix)) return false;
  for (std::size_t i = 0; i < kDigestLength; ++i) {
    if (!is_hex_digit(name[i])) return false;
  }
  return true;
}

void prune_source_copies(const std::filesystem::path& dir, const std::set<std::string>& kept) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!is_source_copy_name(name) || kept.contains(name)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

Status write_source_copies(const std::filesystem::path& dir, const Json& list, std::set<std::string>& kept) {
  for (const Json& record : list) {
    if (!record.is_object()) continue;
    auto source = record.find("sourceRaw");
    if (source == record.end()) continue;
    if (!source->is_string()) return fail(std::string(kSubscriptionListInvalid), "sourceRaw is not a string");
    const std::string& text = source->get_ref<const std::string&>();
    if (text.size() > kSubscriptionSourceLimit) return fail(std::string(kSubscriptionTooLarge));
    std::string name = sha256_hex(text) + std::string(kSourceSuffix);
    // A text shared by several records is written once.
    if (kept.contains(name)) continue;
    RETURN_IF_ERROR(atomic_write_file(dir / name, text));
    kept.insert(std::move(name));
  }
  return {};
}

std::filesystem::path data_directory() { return platform::resolve_app_dirs(kAppIdentifier).data; }

// The stored list, parsed; an empty list when none is stored yet.
Result<Json> stored_list(const std::filesystem::path& data_dir) {
  ASSIGN_OR_RETURN(std::string text, read_subscription_list(data_dir / kSubscriptionListFile));
  ASSIGN_OR_RETURN(Json list, parse_json_strict(text));
  return list.is_array() ? list : Json::array();
}

// When the list file last changed, in milliseconds since the epoch: what a
// record that lacks its own time is dated by.
std::optional<std::int64_t> list_changed_at(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

const std::string* text_member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::map<std::pair<std::string, std::string>, std::size_t> count_by_name_and_url(const Json& list) {
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const Json& record : list) {
    const std::string* name = text_member(record, "name");
    const std::string* url = text_member(record, "url");
    if (name && url) ++counts[{*name, *url}];
  }
  return counts;
}

Status refuse_new_twins(const Json& stored, const Json& next) {
  std::map<std::pair<std::string, std::string>, std::size_t> before = count_by_name_and_url(stored);
  for (const auto& [key, count] : count_by_name_and_url(next)) {
    if (count < 2) continue;
    auto was = before.find(key);
    if (was == before.end() || count > was->second) {
      return fail_with(keys::kSubscriptionExists, {{"name", Json(key.first)}}, key.second);
    }
  }
  return {};
}

bool names_record(const Json& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Json& record) {
    const std::string* own = text_member(record, "id");
    return own && *own == id;
  });
}

Result<SubscriptionsDocument> document_of(const host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<SettingsStore> settings, host::state<SettingsStore>(call, "store"));
  ASSIGN_OR_RETURN(std::shared_ptr<host::StateRevisions> revisions, host::state<host::StateRevisions>(call, "revisions"));
  // Both are managed for the whole run, so the plain pointers outlive the call.
  return SubscriptionsDocument{data_directory(), settings.get(), revisions.get()};
}

void announce(const host::Invoke& call, std::uint64_t revision) {
  if (call.app) host::announce_state(call.app->events(), host::StateDocument::kSubscriptions, revision);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Status save_subscription_sources(const std::filesystem::path& data_dir, std::string_view data) {
  if (data.size() > kSubscriptionListLimit) return fail(std::string(kSubscriptionListInvalid), "list over 16 MiB");
  Result<Json> list = parse_json_strict(data);
  if (!list) return fail(std::string(kSubscriptionListInvalid), list.error().detail);
  if (!list->is_array()) return fail(std::string(kSubscriptionListInvalid), "not an array");

  std::lock_guard<std::mutex> hold(save_lock());
  std::filesystem::path sources = data_dir / kSubscriptionSourcesDir;
  std::set<std::string> kept;
  RETURN_IF_ERROR(write_source_copies(sources, *list, kept));
  RETURN_IF_ERROR(atomic_write_file(data_dir / kSubscriptionListFile, data));
  prune_source_copies(sources, kept);
  return {};
}

Result<std::string> read_subscription_list(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kSubscriptionListLimit);
  if (!bytes) {
    const platform::FileReadError& error = bytes.error();
    switch (error.failure) {
      case platform::FileReadFailure::kMissing:
        return std::string("null");
      case platform::FileReadFailure::kNotRegular:
      case platform::FileReadFailure::kTooLarge:
        return fail(std::string(kSubscriptionListInvalid), error.text);
      case platform::FileReadFailure::kSystem:
        break;
    }
    return fail(keys::kFileReadFailed, path.string() + ": " + error.text);
  }
  // The strict reader also rejects bytes that are not UTF-8.
  Result<Json> list = parse_json_strict(*bytes);
  if (!list || !list->is_array()) return fail(std::string(kSubscriptionListInvalid));
  return std::move(*bytes);
}

Result<Json> read_subscriptions_document(const SubscriptionsDocument& document) {
  std::uint64_t revision = document.revisions->current(host::StateDocument::kSubscriptions);
  ASSIGN_OR_RETURN(std::string text, read_subscription_list(document.data_dir / kSubscriptionListFile));
  std::optional<std::int64_t> stored_at = list_changed_at(document.data_dir / kSubscriptionListFile);
  Json answer{{"revision", revision},
              {"data", text == "null" ? Json(nullptr) : Json(std::move(text))},
              {"active", nullptr},
              {"storedAt", stored_at ? Json(*stored_at) : Json(nullptr)}};
  Result<std::optional<Json>> active = settings_store_get(*document.settings, kActiveSubscriptionKey);
  if (!active) {
    answer["activeError"] = active.error().text();
  } else if (*active) {
    answer["active"] = std::move(**active);
  }
  return answer;
}

Result<std::uint64_t> replace_subscription_list(const SubscriptionsDocument& document, std::string_view data,
                                                std::optional<std::uint64_t> basis, const std::vector<Json>& set_aside,
                                                SetAside* kept) {
  return document.revisions->change(host::StateDocument::kSubscriptions, basis, [&]() -> Status {
    if (data.size() > kSubscriptionListLimit) return fail(std::string(kSubscriptionListInvalid), "list over 16 MiB");
    Result<Json> next = parse_json_strict(data);
    if (!next || !next->is_array()) return fail(std::string(kSubscriptionListInvalid), "not one array");
    // A stored list that cannot be read refuses the save here: the page
    // that sends one never saw what it would replace.
    ASSIGN_OR_RETURN(Json stored, stored_list(document.data_dir));
    RETURN_IF_ERROR(refuse_new_twins(stored, *next));
    SetAside aside;
    if (!set_aside.empty()) {
      SetAsideOptions options;
      options.reason = "unusable";
      ASSIGN_OR_RETURN(aside, set_records_aside(document.data_dir / kSubscriptionListFile, set_aside, options));
      if (kept) *kept = aside;
    }
    // A list that cannot be written after its dropped records were kept:
    // the refusal says where they are.
    if (Status saved = save_subscription_sources(document.data_dir, data); !saved) {
      return fail(refusal_after_set_aside(std::move(saved.error()), aside));
    }
    Result<std::optional<Json>> active = settings_store_get(*document.settings, kActiveSubscriptionKey);
    if (active && *active && (*active)->is_string()) {
      const std::string& id = (*active)->get_ref<const std::string&>();
      if (!id.empty() && !names_record(*next, id)) (void)settings_store_set(*document.settings, kActiveSubscriptionKey, Json(""));
    }
    return {};
  });
}

Result<std::uint64_t> choose_active_subscription(const SubscriptionsDocument& document, const std::string& id,
                                                 std::optional<std::uint64_t> basis) {
  return document.revisions->change(host::StateDocument::kSubscriptions, basis, [&]() -> Status {
    if (!id.empty()) {
      ASSIGN_OR_RETURN(Json stored, stored_list(document.data_dir));
      if (!names_record(stored, id)) return fail(keys::kErrorSubscriptionGone, id);
    }
    return settings_store_set(*document.settings, kActiveSubscriptionKey, Json(id));
  });
}

Result<Json> save_subscriptions(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string data, host::arg<std::string>(call, "data"));
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> basis, host::optional_arg<std::uint64_t>(call, "basis"));
  ASSIGN_OR_RETURN(std::optional<Json> set_aside, host::optional_arg<Json>(call, "setAside"));
  if (set_aside && !set_aside->is_array()) return fail(std::string(kSubscriptionListInvalid), "setAside is not a list");
  ASSIGN_OR_RETURN(SubscriptionsDocument document, document_of(call));
  std::vector<Json> records = set_aside ? std::vector<Json>(set_aside->begin(), set_aside->end()) : std::vector<Json>{};
  SetAside kept;
  ASSIGN_OR_RETURN(std::uint64_t revision, replace_subscription_list(document, data, basis, records, &kept));
  announce(call, revision);
  Json answer{{"revision", revision}};
  if (kept.count > 0) answer["setAside"] = Json{{"count", kept.count}, {"file", kept.path.string()}};
  return answer;
}

Result<Json> activate_subscription(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string id, host::arg<std::string>(call, "id"));
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> basis, host::optional_arg<std::uint64_t>(call, "basis"));
  ASSIGN_OR_RETURN(SubscriptionsDocument document, document_of(call));
  ASSIGN_OR_RETURN(std::uint64_t revision, choose_active_subscription(document, id, basis));
  announce(call, revision);
  return Json{{"revision", revision}};
}

Result<Json> load_subscriptions(host::Invoke& call) {
  ASSIGN_OR_RETURN(SubscriptionsDocument document, document_of(call));
  return read_subscriptions_document(document);
}

}  // namespace qm
