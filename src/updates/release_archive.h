#pragma once

// Unpacking a release archive (a gzip-compressed tar) into a fresh folder.
// The tar stream is read here, not by a tar program, so that only what a
// client folder is made of ever reaches the disk: folders (0755) and
// regular files (0755 when the archive marks them executable, else 0644),
// owned by us, at relative paths without "..". Every other kind of member
// (symbolic and hard links, devices, FIFOs, sparse or unknown types) and
// every absolute path refuses the whole archive, and so does one that would
// unpack to more members or bytes than the limits: a small archive cannot
// fill the disk. Decompression is the system's gzip, a child that dies with
// us.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace qm::desktop {

struct UnpackLimits {
  std::uint64_t bytes = 1ull << 30;  // the regular files' sizes together
  std::size_t members = 4096;        // every header, folders and names included
  std::chrono::milliseconds time = std::chrono::minutes(2);
};

// Unpacks `archive` into `into`, which must not exist yet. Errors:
// "native.updatePackageInvalid" (not a gzip tar, a damaged header, a
// member named twice, the time is up), "native.updateMemberRefused" with
// {name} (a member that is no regular file or folder, an absolute or
// escaping path), "native.updateUnpackTooLarge", the system's text. On an
// error `into` may hold part of the archive: the caller removes it.
Status unpack_release_archive(const std::filesystem::path& archive, const std::filesystem::path& into,
                              const UnpackLimits& limits = {});

// The reading end of a tar stream: fills the start of `buffer` with up to
// `size` bytes and answers how many; 0 at the end.
using TarRead = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The tar reader itself, over a stream already decompressed, into the
// existing folder `into`. Answers whether the archive's end marker was
// read (false: the stream ended at a member boundary without it). The
// errors of unpack_release_archive but gzip's.
Result<bool> unpack_tar_stream(const TarRead& read, const std::filesystem::path& into, const UnpackLimits& limits = {});

}  // namespace qm::desktop
