/*
 * Finds an embedded file by a linear scan for its exact path and unpacks it in one Brotli call
 * into a buffer of the recorded size.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include "base/message_keys.h"

namespace qm::host {

const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const AssetEntry& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

Result<std::string> AssetTable::decompress(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t decoded = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(entry.size, entry.data, &decoded,
                                                  reinterpret_cast<std::uint8_t*>(out.data()));
  // `decoded` went in as the buffer's capacity and comes back as the bytes written, so a shorter
  // result is refused too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) {
    return fail(keys::kAssetCorrupt, std::string(entry.path));
  }
  return out;
}

}  // namespace qm::host
