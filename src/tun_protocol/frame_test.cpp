/*
 * Checks the frame format from the outside: sizes and positions of the parts, the error key for
 * each kind of refusal, and the length limits on both sides. The last test runs the same frames
 * through a long-lived cipher, a fresh one and the free functions, which must agree byte for byte,
 * and then compares one frame with a fixed expected value. Nonces are fixed so that results can be
 * repeated.
 */
#include "tun_protocol/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/strings.h"

namespace qm {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

const std::string kNonce(12, '\x07');

// Drops the four length bytes, since open_tun_frame takes what follows them.
std::string body_of(const std::string& frame) { return frame.substr(kTunLengthBytes); }

TEST(TunFrame, SealsAndOpensWithTheLengthInFront) {
  auto key = key_of(1);
  Result<std::string> frame = seal_tun_frame(key, kNonce, kTunRequestAad, "hello");
  ASSERT_TRUE(frame);
  // Prefix, nonce, ciphertext and tag make 37 bytes, while L leaves its own four out and reads 33.
  ASSERT_EQ(frame->size(), 4u + 12 + 5 + 16);
  unsigned char prefix[4];
  std::copy_n(frame->begin(), 4, prefix);
  EXPECT_EQ(tun_frame_length(prefix), 12u + 5 + 16);
  EXPECT_EQ(frame->substr(4, 12), kNonce);
  EXPECT_EQ(open_tun_frame(key, body_of(*frame), kTunRequestAad).value(), "hello");

  // An empty plaintext is valid: the frame is then 4 + 28 = 32 bytes and still carries a tag that
  // is verified.
  Result<std::string> empty = seal_tun_frame(key, kNonce, kTunResponseAad, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 4u + kMinTunFrameLength);
  EXPECT_EQ(open_tun_frame(key, body_of(*empty), kTunResponseAad).value(), "");
}

TEST(TunFrame, RefusesWhatDoesNotVerify) {
  auto key = key_of(1);
  std::string body = body_of(seal_tun_frame(key, kNonce, kTunResponseAad, "{\"id\":1}").value());
  std::string altered = body;
  // Bytes 0 to 11 are the nonce, so index 14 is the third byte of the ciphertext; the last byte of
  // the body belongs to the tag.
  altered[14] ^= 0x01;
  std::string altered_tag = body;
  altered_tag.back() ^= 0x80;
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    std::string body;
    std::string_view aad;
    const char* error;
  };
  // The first four bodies are long enough and fail at the tag. The last keeps 27 bytes, one fewer
  // than nonce and tag need, and is refused by its length.
  const Case cases[] = {
      {"other direction's associated data", key, body, kTunRequestAad, "native.tunAuthFailed"},
      {"other key", key_of(2), body, kTunResponseAad, "native.tunAuthFailed"},
      {"altered ciphertext", key, altered, kTunResponseAad, "native.tunAuthFailed"},
      {"altered tag", key, altered_tag, kTunResponseAad, "native.tunAuthFailed"},
      {"shorter than nonce and tag", key, body.substr(0, 27), kTunResponseAad, "native.tunMessageLengthInvalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_tun_frame(c.key, c.body, c.aad).error().key, c.error) << c.name;

  // 31 bytes is one short of a key; the body passed to open below is a good one, so the key alone
  // causes the error.
  std::vector<std::uint8_t> short_key(31, 1);
  EXPECT_EQ(seal_tun_frame(short_key, kNonce, kTunRequestAad, "x").error().key, "native.tunCredentialsInvalid");
  EXPECT_EQ(open_tun_frame(short_key, body, kTunResponseAad).error().key, "native.tunCredentialsInvalid");
}

TEST(TunFrame, LengthBounds) {
  EXPECT_EQ(check_tun_frame_length(27).error().key, "native.tunMessageLengthInvalid");
  EXPECT_TRUE(check_tun_frame_length(28));
  EXPECT_TRUE(check_tun_frame_length(4'194'304));
  EXPECT_EQ(check_tun_frame_length(4'194'305).error().key, "native.tunMessageLengthInvalid");
  // 0x00400001 is 4 * 1,048,576 + 1, one above the upper limit.
  unsigned char big[4] = {0x00, 0x40, 0x00, 0x01};
  EXPECT_EQ(tun_frame_length(big), 4'194'305u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// One context reused across frames must give the bytes a fresh context
// gives each frame: a nonce, associated data or failed open must not leak
// into the next frame, and a switch of key on the same thread must take.
TEST(TunFrameCipher, ReusedSetUpMatchesAFreshOneFrameByFrame) {
  struct Frame {
    std::uint8_t key_fill;
    std::string nonce;
    std::string_view aad;
    std::string plaintext;
  };
  // Rows three and four differ in the key alone, so a cached set-up that missed the switch would
  // repeat the earlier bytes. The keys run 1, 1, 1, 2, 1, 2, which also makes the thread's cache
  // return to a key it has dropped.
  const Frame frames[] = {
      {1, std::string(12, '\x00'), kTunRequestAad, R"({"id":"a","time":1,"action":{"action":"status"}})"},
      {1, std::string(12, '\x01'), kTunRequestAad, ""},
      {1, "nonce-twelve", kTunResponseAad, std::string(1000, 'x')},
      {2, "nonce-twelve", kTunResponseAad, std::string(1000, 'x')},
      {1, std::string(12, '\xff'), kTunResponseAad, "short"},
      {2, std::string(12, '\x07'), kTunRequestAad, std::string(70'000, '\x00')},
  };
  Result<TunFrameCipher> one = TunFrameCipher::for_key(key_of(1));
  Result<TunFrameCipher> two = TunFrameCipher::for_key(key_of(2));
  ASSERT_TRUE(one && two);
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.plaintext.substr(0, 20));
    TunFrameCipher& reused = f.key_fill == 1 ? *one : *two;
    // A cipher made for this one frame is the reference, as it has no earlier frame to carry over.
    std::string fresh = TunFrameCipher::for_key(key_of(f.key_fill))->seal(f.nonce, f.aad, f.plaintext).value();
    EXPECT_EQ(reused.seal(f.nonce, f.aad, f.plaintext).value(), fresh);
    EXPECT_EQ(seal_tun_frame(key_of(f.key_fill), f.nonce, f.aad, f.plaintext).value(), fresh);

    // A frame that fails (the other direction) leaves the next open intact.
    std::string body = body_of(fresh);
    std::string_view other = f.aad == kTunRequestAad ? kTunResponseAad : kTunRequestAad;
    // The failing opens come directly before the good ones on the same contexts, so state left by
    // a failure would show in the next two checks.
    EXPECT_EQ(reused.open(body, other).error().key, "native.tunAuthFailed");
    EXPECT_EQ(open_tun_frame(key_of(f.key_fill), body, other).error().key, "native.tunAuthFailed");
    EXPECT_EQ(reused.open(body, f.aad).value(), f.plaintext);
    EXPECT_EQ(open_tun_frame(key_of(f.key_fill), body, f.aad).value(), f.plaintext);
  }
  // And both agree with AES-256-GCM itself (zero key, zero nonce, no
  // associated data, sixteen zero bytes).
  std::string known = seal_tun_frame(key_of(0), std::string(12, '\0'), "", std::string(16, '\0')).value();
  // Skipping 4 + 12 bytes leaves sixteen of ciphertext and sixteen of tag, 64 digits in
  // hexadecimal.
  EXPECT_EQ(to_hex(std::string_view(known).substr(kTunLengthBytes + kTunNonceBytes)),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  EXPECT_TRUE(one->has_key(key_of(1)));
  EXPECT_FALSE(one->has_key(key_of(2)));
  EXPECT_EQ(TunFrameCipher::for_key(std::vector<std::uint8_t>(31, 1)).error().key, "native.tunCredentialsInvalid");
}

}  // namespace
}  // namespace qm
