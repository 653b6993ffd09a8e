#include "subscriptions/subscriptions_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include "base/app_identity.h"
#include "base/messages.h"
#include "base/strings.h"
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
    return fail(error.text);
  }
  // The strict reader also rejects bytes that are not UTF-8.
  Result<Json> list = parse_json_strict(*bytes);
  if (!list || !list->is_array()) return fail(std::string(kSubscriptionListInvalid));
  return std::move(*bytes);
}

Result<Json> save_subscriptions(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string data, host::arg<std::string>(call, "data"));
  RETURN_IF_ERROR(save_subscription_sources(data_directory(), data));
  return Json(nullptr);
}

Result<Json> load_subscriptions(host::Invoke&) {
  ASSIGN_OR_RETURN(std::string text, read_subscription_list(data_directory() / kSubscriptionListFile));
  return Json(std::move(text));
}

}  // namespace qm
