/*
 * Parses minisign public keys and signatures and checks update packages against them with OpenSSL.
 * Text passes through minisign_lines and base64_decode into arrays of fixed size. Parsing checks
 * only the form; a signature proves something only once one of the verify functions has succeeded.
 * Both of those end in verify_message, whose message is the file itself or its BLAKE2b-512 digest,
 * as the signature's prehashed flag says. The digest is computed here from bytes in memory, or
 * gathered piece by piece in a PackageDigest.
 */
#include "updates/update_signature.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/message_keys.h"
#include "base/strings.h"

namespace qm::desktop {

namespace {

constexpr const char* kKeyInvalid = keys::kUpdateKeyInvalid;
constexpr const char* kSignatureInvalid = keys::kUpdateSignatureInvalid;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Generous bounds: a minisign file is a few hundred bytes.
constexpr std::size_t kMaxText = 4096;

// Takes padded base64 only, with blanks allowed around it. Empty text, a length that is no
// multiple of four and text over kMaxText give none.
std::optional<std::string> base64_decode(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxText) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so the `=` signs tell how many to cut. The 74
  // bytes of a signature take 100 characters: n is 75, one `=` takes off 1. The 64 bytes of a
  // global signature take 88: n is 66, `==` takes off 2.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The lines of a minisign file, or of the base64 text of one.
std::vector<std::string> minisign_lines(std::string_view text) {
  std::string plain(text);
  // Text without the leading comment is tried as base64 of the whole file; if it does not decode,
  // it is split as it stands.
  if (!trim(text).starts_with(kUntrusted)) {
    if (std::optional<std::string> decoded = base64_decode(text)) plain = *decoded;
  }
  std::vector<std::string> lines;
  for (std::string line : split(plain, '\n')) {
    // Line ends of either kind are accepted and empty lines dropped, so a final newline does not
    // add a fifth line to a signature.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// Copies the first N bytes without a check, so the caller must have made sure that `bytes` has at
// least N.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.begin() + N, out.begin());
}

// Ed25519 in OpenSSL takes no separate digest and needs the message in one call, hence the null
// digest type and the one-shot EVP_DigestVerify. Results are compared with 1 because errors may
// also come back as negative values.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The digest comes back as 64 raw bytes, not as hex, since these bytes are themselves the signed
// message.
std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

Result<UpdatePublicKey> parse_update_public_key(std::string_view text) {
  std::vector<std::string> lines = minisign_lines(text);
  // A file has the comment line first; a bare key is the base64 line alone.
  std::string_view line = lines.empty() ? text : std::string_view(lines.back());
  std::optional<std::string> raw = base64_decode(line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the offsets below rely on this
  // check.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return fail(kKeyInvalid);
  UpdatePublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view text) {
  // Checked before the text is split or decoded, so an oversized text costs no further work.
  if (text.size() > kMaxText) return fail(kSignatureInvalid, "too long");
  std::vector<std::string> lines = minisign_lines(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The count is tested first because the indexes depend on it.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(kSignatureInvalid, "not a minisign signature");
  }
  std::optional<std::string> raw = base64_decode(lines[1]);
  std::optional<std::string> global = base64_decode(lines[3]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature; the global signature is 64 bytes
  // with no header.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(kSignatureInvalid, "bad lengths");
  UpdateSignature signature;
  if (raw->starts_with("ED")) {
    signature.prehashed = true;
  } else if (!raw->starts_with("Ed")) {
    return fail(kSignatureInvalid, "unknown algorithm");
  }
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  // Kept exactly as written after the prefix, without trimming: the global signature covers these
  // bytes, and one changed blank would make it fail.
  signature.trusted_comment = lines[2].substr(kTrusted.size());
  copy_into(signature.global_signature, *global);
  return signature;
}

namespace {

// The signature over `message` (the file or its digest), then the global
// signature over the signature and the trusted comment.
Status verify_message(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view message) {
  // The ids only tell which key was used. Neither signature covers them, so the proof lies in the
  // two checks that follow.
  if (signature.key_id != key.key_id) return fail(kSignatureInvalid, "signed with another key");
  if (!ed25519_verify(key.key, message, signature.signature)) return fail(kSignatureInvalid, "file signature");
  // The 64 raw signature bytes and the comment are joined with no separator, which ties the
  // comment to this one signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, global, signature.global_signature)) return fail(kSignatureInvalid, "global signature");
  return {};
}

}  // namespace

Status verify_update_signature(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view bytes) {
  if (!signature.prehashed) return verify_message(key, signature, bytes);
  std::optional<std::string> digest = blake2b512(bytes);
  if (!digest) return fail(kSignatureInvalid, "no BLAKE2b");
  return verify_message(key, signature, *digest);
}

// `ok` holds only while the digest can take more pieces: it turns false at the first failure and
// after finish.
struct PackageDigest::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
};

// A constructor has no result to return, so a failed start is kept in `ok` and comes out as none
// from finish.
PackageDigest::PackageDigest() : state_(std::make_unique<State>()) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
PackageDigest::~PackageDigest() = default;

// After one failure later pieces are skipped, so a digest with a gap in it cannot come out of
// finish.
void PackageDigest::update(std::string_view piece) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) == 1;
}

std::optional<PackageDigestBytes> PackageDigest::finish() {
  PackageDigestBytes digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  // The context is finalised now; a second finish gives none and later pieces are ignored.
  state_->ok = false;
  return digest;
}

Status verify_update_digest(const UpdatePublicKey& key, const UpdateSignature& signature,
                            const PackageDigestBytes& digest) {
  if (!signature.prehashed) return fail(kSignatureInvalid, "a signature over the whole file, not its digest");
  return verify_message(key, signature,
                        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The first matching field wins: "timestamp:1", a tab and "file:a.tar.gz" give "a.tar.gz". A bare
// "file:" gives an empty name, not none. Verify the signature before relying on the name, as this
// function does not.
std::optional<std::string> signed_file_name(const UpdateSignature& signature) {
  constexpr std::string_view kFile = "file:";
  for (const std::string& field : split(signature.trusted_comment, '\t')) {
    if (field.starts_with(kFile)) return field.substr(kFile.size());
  }
  return std::nullopt;
}

}  // namespace qm::desktop
