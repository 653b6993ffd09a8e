/*
 * Seals and opens AES-256-GCM frames over OpenSSL contexts that outlive a single frame.
 * TunFrameCipher::for_key expands the key into two contexts, one to encrypt and one to decrypt,
 * and seal and open restart theirs through begin before data passes. The free functions check
 * sizes first, then take the calling thread's cached cipher from cipher_for and hand the frame to
 * it. seal writes the length prefix, while open expects a body that starts at the nonce.
 */
#include "tun_protocol/frame.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "base/message_keys.h"

namespace qm {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
// EVP takes lengths as int, so a text passed here must not exceed INT_MAX bytes.
int length(std::string_view text) { return static_cast<int>(text.size()); }

struct CipherTypeFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// AES-256-GCM fetched from the provider once: naming it by EVP_aes_256_gcm()
// makes OpenSSL 3 look the implementation up again on every frame.
const EVP_CIPHER* aes_256_gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherTypeFree> fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  // A failed fetch is remembered too: later calls then keep using the built-in handle.
  return fetched ? fetched.get() : EVP_aes_256_gcm();
}

// A context for one direction with the key expanded and a 12-byte IV.
Cipher keyed(bool encrypt, std::span<const std::uint8_t> key) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The order matters: the cipher type comes first, because the IV length is a setting of that
  // cipher, and the key last. No IV is given yet; begin supplies one for each frame.
  if (EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kTunNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Starts one frame on a keyed context: the nonce (which also resets the
// GCM state a previous frame left, finished or failed) and the associated data.
bool begin(EVP_CIPHER_CTX* ctx, std::string_view nonce, std::string_view aad) {
  int aad_written = 0;
  // Null cipher and key keep those already in the context, and -1 keeps its direction, so this
  // costs no key expansion. The update below passes a null output, which tells GCM that the input
  // is associated data.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), -1) != 1) return false;
  return EVP_CipherUpdate(ctx, nullptr, &aad_written, bytes(aad), length(aad)) == 1;
}

void put_u32(std::string& out, std::uint32_t value) {
  // Most significant byte first: 33 becomes 00 00 00 21.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The calling thread's set-up for the last key it used.
Result<TunFrameCipher*> cipher_for(std::span<const std::uint8_t> key) {
  thread_local std::optional<TunFrameCipher> cached;
  if (!cached || !cached->has_key(key)) {
    // Dropped before the new set-up is tried, so a failure leaves the cache empty and the next
    // call starts over. The pointer returned below stays good until this thread asks for a
    // different key.
    cached.reset();
    ASSIGN_OR_RETURN(TunFrameCipher made, TunFrameCipher::for_key(key));
    cached.emplace(std::move(made));
  }
  return &*cached;
}

}  // namespace

// Keeps a copy of the key so that has_key can compare it, and wipes that copy on destruction. It
// sits behind a pointer, so moving a TunFrameCipher moves no key bytes.
struct TunFrameCipher::Contexts {
  std::array<std::uint8_t, kTunKeyBytes> key{};
  Cipher seal;
  Cipher open;
  ~Contexts() { OPENSSL_cleanse(key.data(), key.size()); }
};

TunFrameCipher::TunFrameCipher(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
// Defined here, where Contexts is complete, because unique_ptr needs the full type to delete it.
TunFrameCipher::~TunFrameCipher() = default;
TunFrameCipher::TunFrameCipher(TunFrameCipher&&) noexcept = default;
TunFrameCipher& TunFrameCipher::operator=(TunFrameCipher&&) noexcept = default;

Result<TunFrameCipher> TunFrameCipher::for_key(std::span<const std::uint8_t> key) {
  // Must precede the copy below, which writes into a fixed array of kTunKeyBytes.
  if (key.size() != kTunKeyBytes) return fail(keys::kTunCredentialsInvalid);
  auto contexts = std::make_unique<Contexts>();
  std::copy(key.begin(), key.end(), contexts->key.begin());
  contexts->seal = keyed(true, key);
  contexts->open = keyed(false, key);
  if (!contexts->seal || !contexts->open) return fail(keys::kTunEncryptFailed, "cipher set-up");
  return TunFrameCipher(std::move(contexts));
}

bool TunFrameCipher::has_key(std::span<const std::uint8_t> key) const {
  return key.size() == kTunKeyBytes && std::equal(key.begin(), key.end(), contexts_->key.begin());
}

// The caller chooses the nonce and must not repeat one under the same key, a condition GCM depends
// on; nothing here keeps track of used nonces.
Result<std::string> TunFrameCipher::seal(std::string_view nonce, std::string_view aad, std::string_view plaintext) {
  if (nonce.size() != kTunNonceBytes) return fail(keys::kTunCredentialsInvalid);
  if (plaintext.size() > kMaxTunFrameLength) return fail(keys::kTunEncryptFailed, "plaintext too long");
  EVP_CIPHER_CTX* ctx = contexts_->seal.get();
  if (!begin(ctx, nonce, aad)) return fail(keys::kTunEncryptFailed, "cipher set-up");

  // For "hello" this is 12 + 5 + 16 = 33, and the finished frame has 37 bytes with its prefix.
  std::uint32_t frame_length = static_cast<std::uint32_t>(kTunNonceBytes + plaintext.size() + kTunTagBytes);
  std::string frame;
  frame.reserve(kTunLengthBytes + frame_length);
  put_u32(frame, frame_length);
  frame.append(nonce);
  std::size_t cipher_at = frame.size();
  // Makes room for ciphertext and tag together. GCM ciphertext is as long as its plaintext, so the
  // tag goes at out + plaintext.size(), and it can be fetched only after the final call.
  frame.resize(cipher_at + plaintext.size() + kTunTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(frame.data() + cipher_at);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptUpdate(ctx, out, &written, bytes(plaintext), length(plaintext)) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTunTagBytes, out + plaintext.size()) != 1) {
    return fail(keys::kTunEncryptFailed, "encryption");
  }
  return frame;
}

Result<std::string> TunFrameCipher::open(std::string_view body, std::string_view aad) {
  if (body.size() < kMinTunFrameLength) return fail(keys::kTunMessageLengthInvalid);
  std::string_view nonce = body.substr(0, kTunNonceBytes);
  // A body of 33 bytes gives 33 - 12 - 16 = 5 bytes of ciphertext; the minimum of 28 gives none.
  std::string_view sealed = body.substr(kTunNonceBytes, body.size() - kTunNonceBytes - kTunTagBytes);
  unsigned char tag[kTunTagBytes];
  std::copy_n(bytes(body.substr(body.size() - kTunTagBytes)), kTunTagBytes, tag);
  EVP_CIPHER_CTX* ctx = contexts_->open.get();
  if (!begin(ctx, nonce, aad)) return fail(keys::kTunAuthFailed, "cipher set-up");

  std::string plain(sealed.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int final_written = 0;
  // The tag has to be set before the final call, which is what compares it. Until then the
  // decrypted bytes are unverified, so plain is returned only after that call succeeds.
  if (EVP_DecryptUpdate(ctx, out, &written, bytes(sealed), length(sealed)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTunTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + written, &final_written) != 1) {
    return fail(keys::kTunAuthFailed);
  }
  return plain;
}

Result<std::string> seal_tun_frame(std::span<const std::uint8_t> key, std::string_view nonce, std::string_view aad,
                                   std::string_view plaintext) {
  // Checked before cipher_for, so a bad nonce cannot push the cached key out.
  if (key.size() != kTunKeyBytes || nonce.size() != kTunNonceBytes) return fail(keys::kTunCredentialsInvalid);
  ASSIGN_OR_RETURN(TunFrameCipher * cipher, cipher_for(key));
  return cipher->seal(nonce, aad, plaintext);
}

std::uint32_t tun_frame_length(const unsigned char (&prefix)[kTunLengthBytes]) {
  // Widened to 32 unsigned bits before shifting, as a byte promoted to int could overflow at <<
  // 24.
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
         std::uint32_t{prefix[3]};
}

Status check_tun_frame_length(std::uint32_t frame_length) {
  if (frame_length < kMinTunFrameLength || frame_length > kMaxTunFrameLength) {
    return fail(keys::kTunMessageLengthInvalid, "length " + std::to_string(frame_length));
  }
  return {};
}

Result<std::string> open_tun_frame(std::span<const std::uint8_t> key, std::string_view body, std::string_view aad) {
  if (key.size() != kTunKeyBytes) return fail(keys::kTunCredentialsInvalid);
  if (body.size() < kMinTunFrameLength) return fail(keys::kTunMessageLengthInvalid);
  // A set-up failure is reported as kTunAuthFailed here, whatever error for_key gave.
  Result<TunFrameCipher*> cipher = cipher_for(key);
  if (!cipher) return fail(keys::kTunAuthFailed, "cipher set-up");
  return (*cipher)->open(body, aad);
}

}  // namespace qm
