#pragma once

// The embedded front end: each file of the build output, Brotli-compressed
// and compiled into the executable, looked up by exact path.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::host {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  const unsigned char* data;
  std::size_t size;            // stored (compressed) bytes
  std::size_t original_size;   // bytes after decompression
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
      : entries_(entries), script_hashes_(script_hashes) {}

  const AssetEntry* find(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // "'sha256-…'" sources of every script file, in ascending order.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

  // The uncompressed bytes of an entry; an entry whose data does not
  // decompress to its recorded size is an error.
  static Result<std::string> decompress(const AssetEntry& entry);

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
};

// The table compiled into this executable (generated at build time).
const AssetTable& embedded_assets();

}  // namespace qm::host
