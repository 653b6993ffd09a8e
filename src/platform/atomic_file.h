#pragma once

// The only way the client replaces a file: a new file beside the target,
// written whole and flushed, then renamed over the target. A reader (or the
// next start after a crash) sees either the old file or the new one, never a
// mix.
//
// Files are created with mode 0600 and missing directories with 0700: the
// files hold secrets (controller secrets, node credentials, the session).
//
// Thread rules: takes no lock and is safe from any thread. Two writers of one
// target race only on the rename and the last one wins; callers serialise
// writes to a file under the lock of the data it holds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

// Replaces the file at `path` with `bytes`. Errors (the key is what a
// caller answers; the detail, for the log, names the step, the path and the
// system's words):
//   "native.cachePathInvalid"  the path is empty or names no file (a root,
//                              "dir/", "." or "..");
//   file_write_error_key's key (base/messages.h: "native.diskFull",
//   "native.diskReadOnly", "native.fileAccessDenied",
//   "native.fileWriteFailed") for a directory that cannot be created or
//   opened, a failed create, write, flush or rename, and 65,536 temporary
//   names taken (EEXIST).
// On every failure after the temporary file was created it is removed again
// and the target is left exactly as it was.
Status atomic_write_file(const std::filesystem::path& path, std::string_view bytes);

// How far a replacement is flushed before the writer answers.
//   kDurable      the new file and the directory entry are flushed: the
//                 replacement survives a power loss. For every file a later
//                 start reads back: what the user stored, and what crash
//                 recovery needs to undo a change (written before the change).
//   kReplaceOnly  the same temporary file and rename, without either flush:
//                 every reader, a relaunch after this process was killed
//                 included, sees the old or the new whole file (the kernel
//                 keeps what was written when a process dies), but a power
//                 loss may bring back the old one. Never an empty one: where
//                 the file system may commit the rename before the data it
//                 names (rename_follows_its_data), the new file's data is
//                 still flushed, only the directory's flush is skipped.
//                 For files whose reader is this run or a relaunch by the
//                 crash watchdog, or that are flushed again soon after
//                 (flush_replaced_file). A flush under a busy disk waits for
//                 the disk's whole queue.
enum class WriteFlush { kDurable, kReplaceOnly };

// Whether the file system with this statfs magic writes a file's data out
// before a rename over an existing file becomes durable (ext4's and btrfs's
// defaults), so a replacement without a flush can come back old after a
// power loss but never empty or cut.
bool rename_follows_its_data(std::uint64_t file_system_magic);

// atomic_write_file with the flush chosen; the same errors.
Status atomic_write_file_flushed(const std::filesystem::path& path, std::string_view bytes, WriteFlush flush);

// The flushes a kReplaceOnly replacement skipped, made later: the file at
// `path` (following no link), then its directory. For a file whose first
// reader must not wait for the disk but that a start after a power loss
// reads as well. Errors: file_write_error of the open or flush.
Status flush_replaced_file(const std::filesystem::path& path);

// The writer as a value, for owners that take theirs as a dependency (a
// test's recording wrapper stands in for it).
using AtomicFileWriter = std::function<Status(const std::filesystem::path&, std::string_view, WriteFlush)>;

// Where the writer's temporary names come from: random_temporary_name() for
// atomic_write_file. The writer's one seam: a source that answers names
// already taken shows how it steps past them and when it gives up.
using TemporaryNames = std::function<std::string()>;
Status atomic_write_file_with_names(const std::filesystem::path& path, std::string_view bytes,
                                    const TemporaryNames& next_name, WriteFlush flush = WriteFlush::kDurable);

// Creates `dir` and its missing ancestors like `mkdir -p`, with mode 0700
// for what it creates; existing directories are left as they are. Errors:
// file_write_error of the failure (ENOTDIR when a part is a file).
Status create_private_directories(const std::filesystem::path& dir);

// The temporary name: ".tmp" and six platform::random_alphanumeric
// characters.
inline constexpr std::string_view kTemporaryPrefix = ".tmp";
std::string random_temporary_name();

// Removes the temporary files a writer left behind when it was killed
// between create and rename: in `dir` (not below it), regular files named
// like random_temporary_name() that no writer holds. A writer holds its
// temporary file locked (flock) from creation to rename and the kernel lets
// go of the lock when the writer dies, so a write in progress, of this
// process or another, is never touched, however young the leftover of a
// killed one is (a relaunch comes a second after the crash). Links,
// directories and other names are left alone; failures are ignored.
// With `min_age`, only leftovers last written at least that long ago go: in
// a folder other programs write to as well, one of theirs may carry a name
// like ours without a lock, and is only ever that young while it is written.
// Answers how many went.
std::size_t remove_stale_temporary_files(const std::filesystem::path& dir,
                                         std::chrono::seconds min_age = std::chrono::seconds(0));

}  // namespace qm
