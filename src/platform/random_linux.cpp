/*
 * Draws kernel randomness through getrandom in one loop and shapes it into an integer, hex digits,
 * letters and digits, or a UUID. The helpers need no error path of their own, because random_bytes
 * either fills the whole request or aborts.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/strings.h"

namespace qm::platform {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A call may deliver fewer bytes than asked for, so each pass requests only the remainder;
    // EINTR means nothing was delivered and the same request is repeated.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::uint64_t random_u64() {
  std::string bytes = random_bytes(sizeof(std::uint64_t));
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

std::string random_hex(std::size_t n) { return to_hex(random_bytes(n)); }

std::string random_alphanumeric(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // 248 = 4 * 62: dropping bytes from it up keeps every character equally
    // likely.
    for (unsigned char b : random_bytes(n - out.size())) {
      // Byte 247 gives index 61, the final '9'; byte 248 is dropped, and the outer loop draws
      // again for the shortfall.
      if (b < 248) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace qm::platform
