#pragma once

// What tells one version of a file from another without reading it: where
// it lives (device and inode), its size, and when its data and its inode
// last changed. The atomic writer puts every version in a new inode, and a
// write in place moves both times; the inode's change time (ctime) is the
// kernel's own, which no call can set back, so a file edited and dated back
// still gets a new stamp. The kernel dates changes with its coarse clock (a
// few milliseconds), so only a write in place of the same size within that
// time of the stamp goes unseen.
//
// A holder of a stamp taken right after it wrote the file knows, while the
// stamp holds, that the file is still the one it wrote. Stamps only compare
// equal or not; they are taken on the calling thread and keep no state.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::platform {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, following a final symbolic link; none
// when nothing can be looked at there.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path);

}  // namespace qm::platform
