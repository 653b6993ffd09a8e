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

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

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

const std::string* text_member(const Json& record, const char* name);

// The members of a record that hold its large texts: the profile and the
// source as downloaded. Each is kept in a file of its own, named by its
// digest, and the stored list names the file instead ("storedBodies"
// {member: digest}), so the list stays small however large the profiles
// grow, and a save writes only the texts that are new.
constexpr const char* kBodyMembers[] = {"raw", "sourceRaw"};
constexpr std::string_view kBodiesMember = "storedBodies";

std::size_t body_limit(std::string_view member) {
  return member == "sourceRaw" ? kSubscriptionSourceLimit : kSubscriptionProfileLimit;
}

bool is_digest(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == kDigestLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string body_file(const std::string& digest) { return digest + std::string(kSourceSuffix); }

// Writes `text` under its digest unless a file there already holds it
// (checked by its digest, so a damaged copy is written again). Answers the
// digest.
Result<std::string> keep_body(const std::filesystem::path& dir, const std::string& text) {
  std::string digest = sha256_hex(text);
  std::filesystem::path file = dir / body_file(digest);
  auto held = platform::read_regular_file(file, text.size() + 1);
  if (held && *held == text) return digest;
  RETURN_IF_ERROR(atomic_write_file(file, text));
  return digest;
}

Result<std::string> read_body(const std::filesystem::path& dir, const std::string& member, const std::string& digest) {
  auto bytes = platform::read_regular_file(dir / body_file(digest), body_limit(member));
  if (!bytes) return fail(std::string(kSubscriptionListInvalid), member + " " + digest + ": " + bytes.error().text);
  if (sha256_hex(*bytes) != digest) return fail(std::string(kSubscriptionListInvalid), member + " " + digest + ": changed");
  return std::move(*bytes);
}

const Json* record_with_id(const Json& list, const std::string& id) {
  for (const Json& record : list) {
    const std::string* own = text_member(record, "id");
    if (own && *own == id) return &record;
  }
  return nullptr;
}

// One record of the page's list as it is stored: every body member that is
// text goes to its file. A record whose id is in `kept` came without its
// bodies, which are the stored record's (`stored`, the list on disk).
// Adds each body's file and size to `kept_files`.
Result<Json> stored_form(Json record, const std::filesystem::path& dir, const Json& stored,
                         const std::set<std::string>& kept, std::map<std::string, std::size_t>& kept_files,
                         std::size_t& record_bytes) {
  if (!record.is_object()) return record;
  // Only the store names files; a page cannot point a record at one.
  record.erase(std::string(kBodiesMember));
  const std::string* id = text_member(record, "id");
  const Json* before = nullptr;
  if (id && kept.contains(*id)) {
    before = record_with_id(stored, *id);
    // The page kept the bodies of a record the list no longer holds: it
    // is behind another page's change.
    if (!before) return fail(keys::kStateChanged, "kept record " + *id + " is not stored");
  }
  Json bodies = Json::object();
  for (const char* member : kBodyMembers) {
    auto it = record.find(member);
    if (it == record.end() && before) {
      // The stored record's own: a file it names, or a text an older list held inline.
      auto named = before->find(std::string(kBodiesMember));
      if (named != before->end() && named->is_object() && named->contains(member) && is_digest((*named)[member])) {
        std::string digest = (*named)[member].get<std::string>();
        std::error_code ec;
        std::uintmax_t size = std::filesystem::file_size(dir / body_file(digest), ec);
        if (ec) return fail(std::string(kSubscriptionListInvalid), std::string(member) + " " + digest + ": " + ec.message());
        bodies[member] = digest;
        kept_files[body_file(digest)] = static_cast<std::size_t>(size);
        record_bytes += static_cast<std::size_t>(size);
        continue;
      }
      auto inline_text = before->find(member);
      if (inline_text == before->end()) continue;
      it = record.emplace(member, *inline_text).first;
    }
    if (it == record.end()) continue;
    if (!it->is_string()) {
      if (std::string_view(member) == "sourceRaw") {
        return fail(std::string(kSubscriptionListInvalid), "sourceRaw is not a string");
      }
      continue;  // a profile that is not text is the page's business; it stays in the list
    }
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > body_limit(member)) return fail(std::string(kSubscriptionTooLarge), member);
    ASSIGN_OR_RETURN(std::string digest, keep_body(dir, text));
    kept_files[body_file(digest)] = text.size();
    record_bytes += text.size();
    bodies[member] = std::move(digest);
    record.erase(it);
  }
  if (!bodies.empty()) record[std::string(kBodiesMember)] = std::move(bodies);
  return record;
}

// The record as the pages know it: each body read back from its file. A
// body that is gone or changed is left out of its record alone (the page
// then finds the record unusable and keeps it aside), so one lost file
// never makes the whole list unreadable.
Json page_form(Json record, const std::filesystem::path& dir) {
  if (!record.is_object()) return record;
  auto named = record.find(std::string(kBodiesMember));
  if (named == record.end()) return record;
  Json bodies = std::move(*named);
  record.erase(named);
  if (!bodies.is_object()) return record;
  for (auto it = bodies.begin(); it != bodies.end(); ++it) {
    bool known = std::any_of(std::begin(kBodyMembers), std::end(kBodyMembers), [&](const char* m) { return it.key() == m; });
    if (!known || !is_digest(it.value())) {
      spdlog::warn("subscriptions: a record names a text the store never writes: {}", excerpt(it.key(), 64));
      continue;
    }
    Result<std::string> text = read_body(dir, it.key(), it.value().get<std::string>());
    if (!text) {
      spdlog::warn("subscriptions: a stored text is left out: {}", text.error().describe());
      continue;
    }
    record[it.key()] = std::move(*text);
  }
  return record;
}

bool holds_inline_bodies(const Json& list) {
  return std::any_of(list.begin(), list.end(), [](const Json& record) {
    return record.is_object() && std::any_of(std::begin(kBodyMembers), std::end(kBodyMembers), [&](const char* member) {
             auto it = record.find(member);
             return it != record.end() && it->is_string();
           });
  });
}

// The list file exactly as stored, parsed: "null" for none.
Result<Json> stored_list_file(const std::filesystem::path& file) {
  auto bytes = platform::read_regular_file(file, kSubscriptionListLimit);
  if (!bytes) {
    const platform::FileReadError& error = bytes.error();
    switch (error.failure) {
      case platform::FileReadFailure::kMissing:
        return Json(nullptr);
      case platform::FileReadFailure::kNotRegular:
      case platform::FileReadFailure::kTooLarge:
        return fail(std::string(kSubscriptionListInvalid), error.text);
      case platform::FileReadFailure::kSystem:
        break;
    }
    return fail(keys::kFileReadFailed, file.string() + ": " + error.text);
  }
  // The strict reader also rejects bytes that are not UTF-8.
  Result<Json> list = parse_json_strict(*bytes);
  if (!list || !list->is_array()) return fail(std::string(kSubscriptionListInvalid));
  return std::move(*list);
}

// Whole megabytes (MiB), rounded up: what the message shows.
std::size_t megabytes(std::size_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// The room the stored texts take is bounded, so a load answers in bounded
// time and memory: a save past it is refused, naming the record that takes
// the most.
Status check_room(const Json& list, const std::map<std::string, std::size_t>& files,
                  const std::vector<std::size_t>& record_bytes) {
  std::size_t used = 0;
  for (const auto& [name, size] : files) used += size;
  if (used <= kSubscriptionBodiesLimit) return {};
  std::size_t largest = 0;
  for (std::size_t i = 1; i < record_bytes.size(); ++i) {
    if (record_bytes[i] > record_bytes[largest]) largest = i;
  }
  const std::string* name = record_bytes.empty() ? nullptr : text_member(list[largest], "name");
  return fail_with(keys::kSubscriptionListFull,
                   {{"used", megabytes(used)},
                    {"limit", megabytes(kSubscriptionBodiesLimit)},
                    {"name", Json{{"literal", name ? *name : std::string()}}},
                    {"size", megabytes(record_bytes.empty() ? 0 : record_bytes[largest])}},
                   fmt::format("stored texts {} bytes, over {}", used, kSubscriptionBodiesLimit));
}

// Writes `list` (the page's records) as the stored list, under the save
// lock: bodies to their files, the list, then the files no record names
// pruned.
Status store_list_locked(const std::filesystem::path& data_dir, const Json& list, const std::set<std::string>& kept) {
  std::filesystem::path sources = data_dir / kSubscriptionSourcesDir;
  ASSIGN_OR_RETURN(Json stored, stored_list_file(data_dir / kSubscriptionListFile));
  if (!stored.is_array()) stored = Json::array();
  Json out = Json::array();
  std::map<std::string, std::size_t> files;
  std::vector<std::size_t> record_bytes;
  for (const Json& record : list) {
    std::size_t bytes = 0;
    ASSIGN_OR_RETURN(Json form, stored_form(record, sources, stored, kept, files, bytes));
    out.push_back(std::move(form));
    record_bytes.push_back(bytes);
  }
  RETURN_IF_ERROR(check_room(list, files, record_bytes));
  std::string text = out.dump();
  if (text.size() > kSubscriptionListLimit) {
    return fail_with(keys::kSubscriptionListFull,
                     {{"used", megabytes(text.size())},
                      {"limit", megabytes(kSubscriptionListLimit)},
                      {"name", Json{{"literal", ""}}},
                      {"size", 0}},
                     "list over 16 MiB");
  }
  RETURN_IF_ERROR(atomic_write_file(data_dir / kSubscriptionListFile, text));
  std::set<std::string> names;
  for (const auto& [name, size] : files) names.insert(name);
  prune_source_copies(sources, names);
  return {};
}

// A list an older version stored, with its bodies inside it: moved to the
// form above once, the old file kept whole beside it first
// ("subscriptions.json.kept"). A list that cannot be kept or moved stays as
// it is and is read as it is.
void move_inline_bodies_out(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> hold(save_lock());
  Result<Json> stored = stored_list_file(data_dir / kSubscriptionListFile);
  if (!stored || !stored->is_array() || !holds_inline_bodies(*stored)) return;
  std::filesystem::path file = data_dir / kSubscriptionListFile;
  Result<std::optional<std::filesystem::path>> whole = keep_file_whole(file);
  if (!whole) {
    spdlog::warn("subscriptions: the list keeps its texts inside, it could not be kept whole: {}", whole.error().describe());
    return;
  }
  // The records hold their texts inline, so they are written out as a
  // page's new records are.
  if (Status moved = store_list_locked(data_dir, *stored, {}); !moved) {
    spdlog::warn("subscriptions: the list's texts could not be moved out: {}", moved.error().describe());
    return;
  }
  spdlog::info("subscriptions: the list's texts moved to their own files; the old list is kept as {}",
               whole->value_or(file).string());
}

std::filesystem::path data_directory() { return platform::resolve_app_dirs(kAppIdentifier).data; }

// The stored list, parsed; an empty list when none is stored yet.
// Names, addresses and ids are in the list itself, whichever form it has.
Result<Json> stored_list(const std::filesystem::path& data_dir) {
  ASSIGN_OR_RETURN(Json list, stored_list_file(data_dir / kSubscriptionListFile));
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

Status save_subscription_sources(const std::filesystem::path& data_dir, std::string_view data,
                                 const std::set<std::string>& kept) {
  if (data.size() > kSubscriptionListLimit) return fail(std::string(kSubscriptionListInvalid), "list over 16 MiB");
  Result<Json> list = parse_json_strict(data);
  if (!list) return fail(std::string(kSubscriptionListInvalid), list.error().detail);
  if (!list->is_array()) return fail(std::string(kSubscriptionListInvalid), "not an array");
  std::lock_guard<std::mutex> hold(save_lock());
  return store_list_locked(data_dir, *list, kept);
}

Result<std::string> read_subscription_list(const std::filesystem::path& path) {
  std::filesystem::path data_dir = path.parent_path();
  ASSIGN_OR_RETURN(Json stored, stored_list_file(path));
  if (stored.is_null()) return std::string("null");
  if (path.filename() == kSubscriptionListFile && holds_inline_bodies(stored)) {
    move_inline_bodies_out(data_dir);
    ASSIGN_OR_RETURN(stored, stored_list_file(path));
    if (stored.is_null()) return std::string("null");
  }
  std::filesystem::path sources = data_dir / kSubscriptionSourcesDir;
  Json list = Json::array();
  for (Json& record : stored) list.push_back(page_form(std::move(record), sources));
  return list.dump();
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
                                                SetAside* kept, const std::set<std::string>& kept_bodies) {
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
    if (Status saved = save_subscription_sources(document.data_dir, data, kept_bodies); !saved) {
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
  ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> kept_ids, host::optional_arg<std::vector<std::string>>(call, "kept"));
  std::set<std::string> kept_bodies;
  if (kept_ids) kept_bodies.insert(kept_ids->begin(), kept_ids->end());
  ASSIGN_OR_RETURN(SubscriptionsDocument document, document_of(call));
  std::vector<Json> records = set_aside ? std::vector<Json>(set_aside->begin(), set_aside->end()) : std::vector<Json>{};
  SetAside kept;
  ASSIGN_OR_RETURN(std::uint64_t revision, replace_subscription_list(document, data, basis, records, &kept, kept_bodies));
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
