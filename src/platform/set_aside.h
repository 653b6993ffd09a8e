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
// new entries after those kept; a record the copy already holds from the
// same file is not added again, so a caller that retries a refused save, or
// cleans the same file at every start, keeps each record once. When the
// whole copy would exceed its limit, the oldest entries go first, so the
// newest are always kept. A copy that is itself unreadable (cut, not an
// array, not UTF-8, over the limit, a folder, a link) is not thrown away:
// it is renamed whole to "<copy>.old", or the first of "<copy>.old-2" …
// "<copy>.old-10" that is free (never over an earlier one), and a new copy
// is started; when all ten are taken nothing is written.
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
// How many damaged copies, and how many whole files (keep_file_whole), are
// kept beside one file at most.
inline constexpr std::size_t kKeptNames = 10;

// The kept copy beside `file`: its name without the last extension, then
// ".dropped.json".
std::filesystem::path set_aside_path(const std::filesystem::path& file);

// The name of the `number`th (1 …) damaged copy of `copy`: "<copy>.old",
// then "<copy>.old-2" and on.
std::filesystem::path damaged_copy_path(const std::filesystem::path& copy, std::size_t number);
// The `number`th (1 …) name keep_file_whole gives `file`: "<file>.kept",
// then "<file>.kept-2" and on.
std::filesystem::path kept_whole_path(const std::filesystem::path& file, std::size_t number);

struct SetAsideOptions {
  // Why the records were dropped, kept with each entry (empty: none).
  std::string reason;
  // The most bytes the kept copy may hold.
  std::size_t limit = kSetAsideLimit;
  // The time written with each entry; none: the system clock's now.
  std::optional<std::chrono::system_clock::time_point> now;
  // Records that do not fit the limit (alone, or after the ones before
  // them in the call) are left out and named in `SetAside::left_out`,
  // instead of refusing the whole call: for a caller that can leave those
  // where they are.
  bool keep_what_fits = false;
};

// One record with its own reason (empty: the options' reason).
struct SetAsideRecord {
  Json record;
  std::string reason;
};

struct SetAside {
  std::filesystem::path path;  // the kept copy
  std::size_t count = 0;       // the records of this call the copy holds now (added or held already)
  std::size_t dropped = 0;     // older entries that went to make room
  std::vector<std::size_t> left_out;  // with keep_what_fits: the records not kept, by index
};

// Adds `records` to the kept copy beside `file` (nothing is written when
// there are none, or all are held already; the answer then names the copy).
// Errors:
//   "native.fileTooLarge"  the new entries alone exceed the limit (nothing
//                          is written: the caller must keep its records);
//                          never with keep_what_fits;
//   "native.damagedCopiesFull" {path}  the copy is unreadable and the ten
//                          names for damaged copies are taken;
//   the atomic writer's error key when the copy cannot be written, and
//   file_write_error's when an unreadable copy cannot be renamed out of the
//   way; "native.fileReadFailed" when the copy cannot be read.
Result<SetAside> set_records_aside(const std::filesystem::path& file, const std::vector<Json>& records,
                                   const SetAsideOptions& options = {});
// The same for records with reasons of their own.
Result<SetAside> set_reasoned_records_aside(const std::filesystem::path& file,
                                            const std::vector<SetAsideRecord>& records,
                                            const SetAsideOptions& options = {});

// The refusal of a save that had already set records aside (the disk
// filled between the kept copy and the file, say): the page is told both
// why nothing was saved and that what it dropped is kept, and in which
// file, by name alone. "native.saveRefusedAfterSetAside" {reason: the
// refusal's text, count, file}; the refusal's detail stays for the log.
// `kept` with no records: the refusal as it was.
Error refusal_after_set_aside(Error refused, const SetAside& kept);

// Keeps the stored file `file` whole beside it, for one a kept copy of its
// records cannot hold (too large, unreadable, or the copy cannot be
// written): a hard link under the first free kept_whole_path name, so its
// bytes stay exactly as they were, whatever their size and on a full disk,
// and the atomic writer's replacement of `file` leaves them. A kept name
// that already is this file (a second start) is answered again; a link in
// `file`'s place is kept as the link. Answers the kept name; none when
// there is no file. Errors: file_write_error's key (a read-only folder, a
// folder in `file`'s place, all ten names taken by other files).
Result<std::optional<std::filesystem::path>> keep_file_whole(const std::filesystem::path& file);

// The entries of the kept copy beside `file`, oldest first; empty when
// there is none. Errors: "native.fileReadFailed" when the copy cannot be
// read; the strict reader's when it is not one array.
Result<std::vector<Json>> read_set_aside(const std::filesystem::path& file, std::size_t limit = kSetAsideLimit);

}  // namespace qm
