#pragma once

// The stored subscription list and one copy of each profile's raw source.
//
// Files, in the application data directory:
//   "subscriptions.json"      the list exactly as the front end sent it
//                             (at most 16 MiB);
//   "subscription-sources/"   "<sha256 hex>.source" per distinct "sourceRaw"
//                             text (each at most 2 MiB). Nothing reads them
//                             back; saves write and prune them.
// Files are written with atomic_write_file (0600, directories 0700).
//
// Thread rules: a save holds one process-wide lock from its first copy to
// its pruning, so two overlapping saves never delete each other's copies and
// the list on disk always matches the copies kept for it. Loads take no lock:
// the list is replaced in one rename.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/result.h"

namespace qm {

inline constexpr std::size_t kSubscriptionListLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kSubscriptionSourceLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kSubscriptionListFile = "subscriptions.json";
inline constexpr std::string_view kSubscriptionSourcesDir = "subscription-sources";
inline constexpr std::string_view kSubscriptionListInvalid = keys::kSubscriptionListInvalid;
inline constexpr std::string_view kSubscriptionTooLarge = keys::kErrorSubscriptionTooLarge;

// Checks `data` (one JSON array, nesting at most 128 levels, no repeated
// member names), writes a copy of every "sourceRaw" text, then the list
// itself, then deletes the copies the new list no longer names. Errors:
//   "native.subscriptionListInvalid"  over 16 MiB, not one JSON array, or a
//                                     "sourceRaw" that is not a string;
//   "error.subscriptionTooLarge"      a "sourceRaw" text over 2 MiB;
//   the atomic writer's error text     a copy or the list cannot be written.
// On failure the stored list is unchanged and nothing is pruned; copies
// written before the failure stay until a later save prunes them.
Status save_subscription_sources(const std::filesystem::path& data_dir, std::string_view data);

// The stored list text, unchanged, or "null" when none was stored. Errors:
// "native.subscriptionListInvalid" for a directory, a symbolic link or any
// other non-regular file, over 16 MiB, not one JSON array (a byte-order mark
// included) or not UTF-8; the system's error text when it cannot be read.
Result<std::string> read_subscription_list(const std::filesystem::path& path);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits: the name of
// every content-addressed copy the client keeps.
std::string sha256_hex(std::string_view bytes);

}  // namespace qm
