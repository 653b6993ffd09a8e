#pragma once

// The TUN service channel's wire frame, the same in both directions:
//
//   u32 L (big-endian) | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
//
// L counts the bytes after it (12 + ciphertext + tag). The associated data
// names the direction ("velmora/request/v1" for requests,
// "velmora/response/v1" for replies), so a frame of one direction never
// opens as the other. The length prefix itself is not authenticated: a
// reader bounds it before it allocates anything.
//
// Over OpenSSL's EVP interface. The free functions are safe from any
// thread: each thread keeps the cipher set-up of the last key it used
// (TunFrameCipher), so a frame under the same key only sets its nonce
// instead of expanding the key again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

inline constexpr std::string_view kTunRequestAad = "velmora/request/v1";
inline constexpr std::string_view kTunResponseAad = "velmora/response/v1";
inline constexpr std::size_t kTunKeyBytes = 32;
inline constexpr std::size_t kTunNonceBytes = 12;
inline constexpr std::size_t kTunTagBytes = 16;
inline constexpr std::size_t kTunLengthBytes = 4;
// A reply's L: nonce and tag around an empty plaintext at least, 4 MiB at most.
inline constexpr std::uint32_t kMinTunFrameLength = kTunNonceBytes + kTunTagBytes;
inline constexpr std::uint32_t kMaxTunFrameLength = 4'194'304;

// The whole frame (length, nonce, ciphertext and tag) of `plaintext`.
// Errors: "native.tunCredentialsInvalid" for a key that is not 32 bytes or a
// nonce that is not 12, "native.tunEncryptFailed" when the cipher fails.
Result<std::string> seal_tun_frame(std::span<const std::uint8_t> key, std::string_view nonce, std::string_view aad,
                                   std::string_view plaintext);

// L from the first four bytes of a frame.
std::uint32_t tun_frame_length(const unsigned char (&prefix)[kTunLengthBytes]);

// "native.tunMessageLengthInvalid" unless kMinTunFrameLength <= L <= kMaxTunFrameLength.
Status check_tun_frame_length(std::uint32_t length);

// The plaintext of a frame's body (the L bytes after the prefix: nonce,
// ciphertext, tag). Errors: "native.tunCredentialsInvalid" for a key that is
// not 32 bytes, "native.tunMessageLengthInvalid" for a body shorter than a
// nonce and a tag, "native.tunAuthFailed" when the tag does not verify
// (another key, altered bytes, the other direction's associated data).
Result<std::string> open_tun_frame(std::span<const std::uint8_t> key, std::string_view body, std::string_view aad);

// One key's AES-256-GCM set-up, made once: sealing or opening a frame then
// only sets the frame's nonce, and a frame that failed leaves nothing behind
// for the next one. The same frames and errors as seal_tun_frame and
// open_tun_frame. One thread at a time (the free functions keep one per
// thread).
class TunFrameCipher {
 public:
  // "native.tunCredentialsInvalid" for a key that is not 32 bytes,
  // "native.tunEncryptFailed" when the cipher cannot be set up.
  static Result<TunFrameCipher> for_key(std::span<const std::uint8_t> key);
  ~TunFrameCipher();
  TunFrameCipher(TunFrameCipher&&) noexcept;
  TunFrameCipher& operator=(TunFrameCipher&&) noexcept;

  bool has_key(std::span<const std::uint8_t> key) const;
  Result<std::string> seal(std::string_view nonce, std::string_view aad, std::string_view plaintext);
  Result<std::string> open(std::string_view body, std::string_view aad);

 private:
  struct Contexts;
  explicit TunFrameCipher(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace qm
