#pragma once

// Signatures of update packages in the minisign format: an Ed25519 key with
// an 8-byte key id, and a signature over the file (algorithm "Ed") or over
// its BLAKE2b-512 digest ("ED"), plus a global signature over the
// signature and its trusted comment. The application's key and the
// manifest's signatures are base64 of the minisign files' text (the key
// may also be given as its bare base64 line).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::desktop {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Errors: "native.updateKeyInvalid".
Result<UpdatePublicKey> parse_update_public_key(std::string_view text);
// Errors: "native.updateSignatureInvalid".
Result<UpdateSignature> parse_update_signature(std::string_view text);

// The signature made with `key` (same key id) and valid for `bytes`, its
// global signature included. Errors: "native.updateSignatureInvalid".
Status verify_update_signature(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view bytes);

using PackageDigestBytes = std::array<std::uint8_t, 64>;

// The BLAKE2b-512 digest of a file taken piece by piece, so that a package
// is checked while it streams to disk instead of being held in memory.
class PackageDigest {
 public:
  PackageDigest();
  ~PackageDigest();
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;
  void update(std::string_view piece);
  // The digest; none when the library failed. Once only.
  std::optional<PackageDigestBytes> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// As verify_update_signature for a prehashed ("ED") signature, given the
// file's digest. A signature over the whole file ("Ed") cannot be checked
// from a digest and is refused. Errors: "native.updateSignatureInvalid".
Status verify_update_digest(const UpdatePublicKey& key, const UpdateSignature& signature,
                            const PackageDigestBytes& digest);

// The file the signer named in the trusted comment (its tab-separated
// "file:" field), which the global signature covers; none without one.
std::optional<std::string> signed_file_name(const UpdateSignature& signature);

}  // namespace qm::desktop
