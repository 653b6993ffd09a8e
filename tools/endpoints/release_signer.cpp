/*
 * Makes an Ed25519 key with a random 8-byte id and produces minisign key and signature texts, each
 * wrapped in base64 once more. make() sets the id and the public key before it hands the object
 * out; sign() then only reads them. sign() calls raw_sign twice, and the second signature covers
 * the first.
 */
#include "release_signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/strings.h"

namespace qm::test_endpoints {

struct ReleaseSigner::Key {
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_free accepts null, so a Key whose generation failed can be destroyed too.
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::unexpected<Error> openssl_failure(const char* step) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return fail("testEndpoints.tlsFailed", std::string(step) + ": " + text);
}

}  // namespace

ReleaseSigner::ReleaseSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defined here because destroying the unique_ptr needs the complete Key type.
ReleaseSigner::~ReleaseSigner() = default;

Result<std::shared_ptr<ReleaseSigner>> ReleaseSigner::make() {
  auto key = std::make_unique<Key>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key->pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) return openssl_failure("update key");
  unsigned char id[8];
  unsigned char pk[32];
  std::size_t pk_size = sizeof pk;
  if (RAND_bytes(id, sizeof id) != 1 || EVP_PKEY_get_raw_public_key(key->pkey, pk, &pk_size) != 1) {
    return openssl_failure("update key");
  }
  std::shared_ptr<ReleaseSigner> signer(new ReleaseSigner(std::move(key)));
  signer->key_id_.assign(reinterpret_cast<char*>(id), sizeof id);
  // 2 + 8 + 32 = 42 bytes. sign() puts the same id in its signatures, which lets a verifier match
  // them to this key.
  std::string raw = "Ed" + signer->key_id_ + std::string(reinterpret_cast<char*>(pk), pk_size);
  signer->public_key_ =
      base64_encode("untrusted comment: quenmoor test endpoints update key\n" + base64_encode(raw) + "\n");
  return signer;
}

std::string ReleaseSigner::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64] = {};
  std::size_t n = sizeof sig;
  // The digest argument stays null because Ed25519 does its own hashing and takes the message in
  // one call. A failed step returns an empty string.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(sig), n) : std::string();
}

std::string ReleaseSigner::sign(std::string_view bytes, std::string_view file_name) const {
  unsigned char digest[64];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr);
  std::string signature = raw_sign(std::string_view(reinterpret_cast<char*>(digest), length));
  std::string comment = "file:" + std::string(file_name) + "\thashed";
  // Covers the raw signature followed by the comment without its "trusted comment: " label, so
  // changing the file name afterwards breaks verification.
  std::string global = raw_sign(signature + comment);
  return base64_encode("untrusted comment: signature from the test endpoints\n" +
                       base64_encode("ED" + key_id_ + signature) + "\ntrusted comment: " + comment + "\n" +
                       base64_encode(global) + "\n");
}

}  // namespace qm::test_endpoints
