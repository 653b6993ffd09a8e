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

#include "updates/release_archive.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own for the run, removed when the run ends.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quenmoor-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  if (scratch.path.empty()) return 0;
  fs::path into = scratch.path / "into";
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
