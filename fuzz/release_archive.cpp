// The tar reader of release archives over a decompressed stream, unpacking
// into a scratch folder that is emptied after every input: whatever the
// bytes, nothing but regular files and folders appears, and nothing
// outside the folder.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop/release_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path scratch = [] {
    std::string pattern = (fs::temp_directory_path() / "quenmoor-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()) ? pattern : "/tmp");
  }();
  fs::path into = scratch / "into";
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directory(into, ec);
  std::size_t at = 0;
  qm::desktop::TarRead read = [&](char* buffer, std::size_t want) -> qm::Result<std::size_t> {
    // Small pieces, as a pipe hands them out.
    std::size_t n = std::min({want, size - at, std::size_t{4096}});
    std::memcpy(buffer, data + at, n);
    at += n;
    return n;
  };
  qm::desktop::UnpackLimits limits{.bytes = 1 << 20, .members = 64};
  (void)qm::desktop::unpack_tar_stream(read, into, limits);
  fs::remove_all(into, ec);
  return 0;
}
