#pragma once

// An asset table built at run time from plain files, for tests of the page
// server and the transports.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/assets.h"

namespace qm::host::testing {

class TestAssets {
 public:
  // path -> uncompressed bytes; ".js" files get script hashes.
  explicit TestAssets(const std::map<std::string, std::string>& files);
  const AssetTable& table() const { return *table_; }

  // The standard fixture: an index page, a speed page with two style nonce
  // placeholders, two scripts, a favicon stored under two paths.
  static std::map<std::string, std::string> standard_files();

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> blobs_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string> hash_texts_;
  std::vector<std::string_view> hashes_;
  std::unique_ptr<AssetTable> table_;
};

// "'sha256-<base64>'" of the bytes.
std::string script_hash(const std::string& bytes);

}  // namespace qm::host::testing
