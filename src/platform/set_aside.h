#pragma once

// Records a stored file can no longer use, kept in a copy beside it instead
// of being deleted: whoever cleans a stored list at start (a record a crash
// cut short, one a hand edit broke, one another version wrote differently)
// puts what it drops here first, so nothing the user had is gone without a
// copy they can find and mend.
//
// The kept copy of "<dir>/<stem>.<ext>" is "<dir>/<stem>.dropped.json"
// ("subscriptions.json" -> "subscriptions.dropped.json", "history" ->
// "history.dropped.json"). It is one JSON array of entries, one a line,
// oldest first:
//   {"setAsideAt": "2026-12-25T07:30:00.000Z", "from": "subscriptions.json",
//    "reason": "<the caller's word for why>", "record": <the record as it was>}
// ("reason" only when the caller gave one). Each call adds its records as
// new entries after those kept; when the whole copy would exceed its limit,
// the oldest entries go first, so the newest are always kept. A copy that
// is itself unreadable (cut, not an array, not UTF-8, over the limit) is not
// thrown away: it is renamed to "<copy>.old" (replacing an earlier one) and
// a new copy is started.
//
// The copy is written with atomic_write_file (durable, 0600): a reader sees
// the old copy or the new one. Write the kept copy first and the cleaned
// file after it; when setting aside fails, leave the stored file as it is.
//
// Thread rules: one process-wide lock orders every call, so two owners that
// set records aside at once never lose each other's entries.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

inline constexpr std::size_t kSetAsideLimit = 32 * 1024 * 1024;
inline constexpr std::string_view kSetAsideSuffix = ".dropped.json";

// The kept copy beside `file`: its name without the last extension, then
// ".dropped.json".
std::filesystem::path set_aside_path(const std::filesystem::path& file);

struct SetAsideOptions {
  // Why the records were dropped, kept with each entry (empty: none).
  std::string reason;
  // The most bytes the kept copy may hold.
  std::size_t limit = kSetAsideLimit;
  // The time written with each entry; none: the system clock's now.
  std::optional<std::chrono::system_clock::time_point> now;
};

struct SetAside {
  std::filesystem::path path;  // the kept copy
  std::size_t count = 0;       // the records this call added
  std::size_t dropped = 0;     // older entries that went to make room
};

// Adds `records` to the kept copy beside `file` (nothing is written when
// there are none; the answer then names the copy with count 0). Errors:
//   "native.fileTooLarge"  the new entries alone exceed the limit (nothing
//                          is written: the caller must keep its records);
//   the atomic writer's error key when the copy cannot be written, and
//   file_write_error's when an unreadable copy cannot be renamed out of the
//   way; "native.fileReadFailed" when the copy cannot be read.
Result<SetAside> set_records_aside(const std::filesystem::path& file, const std::vector<Json>& records,
                                   const SetAsideOptions& options = {});

// The entries of the kept copy beside `file`, oldest first; empty when
// there is none. Errors: "native.fileReadFailed" when the copy cannot be
// read; the strict reader's when it is not one array.
Result<std::vector<Json>> read_set_aside(const std::filesystem::path& file, std::size_t limit = kSetAsideLimit);

}  // namespace qm
