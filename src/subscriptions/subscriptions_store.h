#pragma once

// The stored subscription list, with each record's large texts in files of
// their own.
//
// Files, in the application data directory:
//   "subscriptions.json"      the list as the front end sent it, except that
//                             each record's "raw" (the profile) and
//                             "sourceRaw" (the downloaded source) texts are
//                             replaced by "storedBodies" {member: digest}
//                             (at most 16 MiB; a few hundred bytes a record);
//   "subscription-sources/"   "<sha256 hex>.source" per distinct text the
//                             list names ("sourceRaw" at most 2 MiB, "raw"
//                             at most 16 MiB, all of them together at most
//                             256 MiB). Loads read them back; saves write
//                             the new ones and prune those no record names.
// A rule provider of megabytes thus never fills the one list, and a save
// writes only what changed: an import costs the same at the first and the
// fiftieth subscription. A list an older version stored with its texts
// inline is moved to this form at its first load, once, the old file kept
// whole as "subscriptions.json.kept" first (platform/set_aside.h).
// Files are written with atomic_write_file (0600, directories 0700).
//
// Thread rules: a save holds one process-wide lock from its first copy to
// its pruning, so two overlapping saves never delete each other's copies and
// the list on disk always matches the copies kept for it. Loads take no lock:
// the list is replaced in one rename.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/result.h"
#include "host/state_revisions.h"
#include "platform/set_aside.h"
#include "settings/settings_store.h"

namespace qm {

inline constexpr std::size_t kSubscriptionListLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kSubscriptionSourceLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kSubscriptionProfileLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kSubscriptionBodiesLimit = 256 * 1024 * 1024;
inline constexpr std::string_view kSubscriptionListFile = "subscriptions.json";
inline constexpr std::string_view kSubscriptionSourcesDir = "subscription-sources";
inline constexpr std::string_view kSubscriptionListInvalid = keys::kSubscriptionListInvalid;
inline constexpr std::string_view kSubscriptionTooLarge = keys::kErrorSubscriptionTooLarge;

// Checks `data` (one JSON array, nesting at most 128 levels, no repeated
// member names), writes every body text not yet held, then the list, then
// deletes the body files the new list no longer names. A record whose "id"
// is in `kept` may come without "raw" and "sourceRaw": it keeps the stored
// record's (a page sends only the texts that changed). A "storedBodies"
// a page sends is dropped: only the store names files. Errors:
//   "native.subscriptionListInvalid"  over 16 MiB, not one JSON array, or a
//                                     "sourceRaw" that is not a string;
//   "error.subscriptionTooLarge"      a "sourceRaw" over 2 MiB, a "raw" over
//                                     16 MiB;
//   "native.subscriptionListFull" {used, limit, name, size}  the texts
//                                     together would pass their room; `name`
//                                     (a literal) and `size`: the record
//                                     that takes the most of it;
//   "native.stateChanged"             a kept id the stored list lacks;
//   the atomic writer's error key      a body or the list cannot be written.
// On failure the stored list is unchanged and nothing is pruned; bodies
// written before the failure stay until a later save prunes them.
Status save_subscription_sources(const std::filesystem::path& data_dir, std::string_view data,
                                 const std::set<std::string>& kept = {});

// The stored list as the pages know it (each record's bodies read back in
// place of "storedBodies"), as JSON text, or "null" when none was stored.
// A body that is gone or changed is left out of its record alone. A list
// with its texts inline is moved out first (see above). Errors:
// "native.subscriptionListInvalid" for a directory, a symbolic link or any
// other non-regular file, over 16 MiB, not one JSON array (a byte-order mark
// included) or not UTF-8; "native.fileReadFailed" when it cannot be read.
Result<std::string> read_subscription_list(const std::filesystem::path& path);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits: the name of
// every content-addressed copy the client keeps.
std::string sha256_hex(std::string_view bytes);

// ---- The subscriptions document every page shows ----
//
// The stored list and the active subscription's id (kept in the client
// setting "activeSubscriptionId", which older versions read too) are one
// document with one revision (host/state_revisions.h): a page that saves or
// activates names the revision it showed, and one that is behind is
// refused with "native.stateChanged". Every change is announced as
// "state://subscriptions" by the commands.
struct SubscriptionsDocument {
  std::filesystem::path data_dir;
  SettingsStore* settings = nullptr;
  host::StateRevisions* revisions = nullptr;
};

inline constexpr std::string_view kActiveSubscriptionKey = "activeSubscriptionId";

// {"revision", "data" (the stored list text, or null), "active" (the stored
// active id as it is, or null), "storedAt" (when the list file last
// changed, milliseconds since the epoch, or null)}, and "activeError" (the
// settings store's error text) when the active id could not be read. The
// list is read on its own: a settings store that cannot be read only means
// that no subscription is known to be active, never that there is no list.
// Errors: read_subscription_list's. The revision is read first: a change in
// between gives the newer document with the older revision, which only
// makes the page's next change refused and read again.
Result<Json> read_subscriptions_document(const SubscriptionsDocument& document);

// Stores `data` as the list (save_subscription_sources) as one change on
// `basis`. The stored list must be readable: one that is not (cut, edited
// by hand, unreadable) is never replaced, whatever the basis, and the save
// answers read_subscription_list's error; what the page never read cannot
// be what it meant to keep. Refuses a list that holds more records of one
// name and address than the stored list did ("native.subscriptionExists"
// {name}): two pages cannot add the same subscription twice, and a list that
// already held such twins still saves. `set_aside` holds records the caller
// drops from the list because it cannot use them: they are added to the
// kept copy beside the list (platform/set_aside.h) before the list is
// written, and a failure there stores nothing; `kept` (when given) learns
// where they went; `kept_bodies` is save_subscription_sources's `kept`. An active id the new list lacks is cleared (a failure
// there leaves an id that names nothing, which reads as none). Answers the
// new revision.
Result<std::uint64_t> replace_subscription_list(const SubscriptionsDocument& document, std::string_view data,
                                                std::optional<std::uint64_t> basis,
                                                const std::vector<Json>& set_aside = {}, SetAside* kept = nullptr,
                                                const std::set<std::string>& kept_bodies = {});

// Makes `id` the active subscription (empty: none) as one change on
// `basis`; "error.subscriptionGone" when the stored list has no record with
// that id. Answers the new revision.
Result<std::uint64_t> choose_active_subscription(const SubscriptionsDocument& document, const std::string& id,
                                                 std::optional<std::uint64_t> basis);

}  // namespace qm
