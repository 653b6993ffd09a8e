#pragma once

// Signatures of update packages in the minisign format: an Ed25519 key with
// an 8-byte key id, and a signature over the file (algorithm "Ed") or over
// its BLAKE2b-512 digest ("ED"), plus a global signature over the
// signature and its trusted comment. The application's key and the
// manifest's signatures are base64 of the minisign files' text (the key
// may also be given as its bare base64 line).

#include <array>
#include <cstdint>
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

}  // namespace qm::desktop
