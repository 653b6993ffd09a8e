/*
 * Compresses each given file with Brotli and builds an AssetTable over the results, with hashes
 * for the scripts. The table's input points into strings this object keeps, so the strings must
 * reach their final place before pointers or views to them are taken, and the object must outlive
 * users of the table.
 */
#include "testing/test_assets.h"

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/strings.h"

namespace qm::host::testing {

// The single quotes belong to the result, since a Content-Security-Policy source needs them around
// a hash.
std::string script_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "'";
}

TestAssets::TestAssets(const std::map<std::string, std::string>& files) {
  // Reserved up front so that push_back never reallocates: the entries keep raw pointers into the
  // blobs, and moving a short string moves its characters.
  paths_.reserve(files.size());
  blobs_.reserve(files.size());
  for (const auto& [path, bytes] : files) {
    // Goes in as the buffer's capacity and comes back as the compressed length, to which the
    // buffer is then cut.
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    paths_.push_back(path);
    blobs_.push_back(std::move(out));
    entries_.push_back(AssetEntry{paths_.back(), reinterpret_cast<const unsigned char*>(blobs_.back().data()),
                                  blobs_.back().size(), bytes.size()});
    if (path.ends_with(".js")) hash_texts_.push_back(script_hash(bytes));
  }
  // Sorted before the views are taken, since sorting moves the strings about.
  std::sort(hash_texts_.begin(), hash_texts_.end());
  for (const std::string& h : hash_texts_) hashes_.push_back(h);
  table_ = std::make_unique<AssetTable>(entries_, hashes_);
}

std::map<std::string, std::string> TestAssets::standard_files() {
  return {
      {"/index.html", "<!doctype html><script type=\"module\" src=\"/assets/main-AAAAAAAA.js\"></script><div id=app>"},
      {"/speed.html", "<style nonce=\"__QM_STYLE_NONCE__\">a{}</style><style nonce=\"__QM_STYLE_NONCE__\">b{}</style>"},
      {"/assets/main-AAAAAAAA.js", "console.log('main')"},
      {"/assets/speed-BBBBBBBB.js", "console.log('speed')"},
      {"/favicon.png", std::string("\x89PNG\r\n\x1a\n-icon", 13)},
      {"/assets/favicon-CCCCCCCC.png", std::string("\x89PNG\r\n\x1a\n-icon", 13)},
  };
}

}  // namespace qm::host::testing
