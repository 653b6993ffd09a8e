/*
 * Makes an Ed25519 key pair with OpenSSL and writes its public key and signatures as minisign text
 * files, each wrapped once more in base64. sign() and public_key() put the same key id in, which
 * ties a signature to its key.
 */
#include "testing/update_signer.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace qm::test {

struct UpdateSigner::Key {
  EVP_PKEY* pkey = nullptr;
  // Freeing a null key does nothing, so a key never generated is fine here.
  ~Key() { EVP_PKEY_free(pkey); }
};

UpdateSigner::UpdateSigner(std::string key_id) : key_id_(std::move(key_id)), key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key_->pkey);
  EVP_PKEY_CTX_free(ctx);
}

// Defined here because unique_ptr needs the complete Key to delete it.
UpdateSigner::~UpdateSigner() = default;

std::string UpdateSigner::public_key() const {
  unsigned char pk[32];
  std::size_t n = sizeof pk;
  EVP_PKEY_get_raw_public_key(key_->pkey, pk, &n);
  // With an 8-byte id this is 2 + 8 + 32 = 42 bytes.
  std::string raw = "Ed" + key_id_ + std::string(reinterpret_cast<char*>(pk), 32);
  return base64_encode("untrusted comment: minisign public key\n" + base64_encode(raw) + "\n");
}

std::string UpdateSigner::sign(std::string_view bytes, bool prehash, std::string_view file_name) const {
  std::string message(bytes);
  if (prehash) {
    unsigned char digest[64];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<char*>(digest), len);
  }
  std::string signature = raw_sign(message);
  std::string comment = "timestamp:1700000000\tfile:" + std::string(file_name) + (prehash ? "\thashed" : "");
  // The second signature covers the first and the comment, so a changed file name no longer
  // verifies.
  std::string global = raw_sign(signature + comment);
  std::string line = std::string(prehash ? "ED" : "Ed") + key_id_ + signature;
  return base64_encode("untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
                       "\ntrusted comment: " + comment + "\n" + base64_encode(global) + "\n");
}

std::string UpdateSigner::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named, since Ed25519 does its own hashing and takes the message in one call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey);
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), n);
}

}  // namespace qm::test
