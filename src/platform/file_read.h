#pragma once

// The one way the client reads a whole file: bounded, and only a regular
// file. The open never waits (a FIFO planted where a file should be is
// refused, not waited on), the file's type is checked on the open
// descriptor (so nothing can be swapped in between), and no more than the
// limit plus one byte is ever read, whatever size the file claims or grows
// to. /proc and /sys files are regular files and read the same way.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace qm::platform {

enum class FileReadFailure {
  kMissing,     // nothing at the path (ENOENT)
  kNotRegular,  // a directory, FIFO, socket or device; with kRefuse also a symbolic link
  kTooLarge,    // more than max_bytes
  kSystem,      // any other failure of the system
};

struct FileReadError {
  FileReadFailure failure;
  std::string text;  // the system's text ("... (os error N)") or what was wrong, for a detail
};

enum class FinalLink {
  kRefuse,  // a symbolic link at the last component is kNotRegular
  kFollow,  // the link is followed; its target must be a regular file
};

// The whole file at `path`, at most `max_bytes` bytes.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes,
                                                            FinalLink final_link = FinalLink::kRefuse);

// The same read for callers that pass the failure on as an error:
// "native.fileTooLarge" for a file over the limit, otherwise
// "native.fileReadFailed"; the detail names the path and the system's text
// (or what was wrong).
Result<std::string> read_regular_file_or_fail(const std::filesystem::path& path, std::size_t max_bytes,
                                              FinalLink final_link = FinalLink::kRefuse);

// Reads from `fd` until the end of the file or until `max_bytes` are in,
// retrying on EINTR; the descriptor stays open. A caller that must tell a
// file at its limit from one over it asks for one byte more. Errors:
// system_error's key ("native.fileReadFailed" for most reasons), the
// system's text in the detail.
Result<std::string> read_at_most(int fd, std::size_t max_bytes);

}  // namespace qm::platform
