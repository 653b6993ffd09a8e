#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string_view trim(std::string_view text);
// `text` with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string lower_ascii(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);

// Equal when only the case of ASCII letters differs.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// A whole number written in decimal digits alone, at most `max`: no sign,
// no space, no fraction and nothing after the digits ("80x" is not 80,
// "-1" is not 65535). The reading of every number a user or a script hands
// the client in its environment or on its command line, so that a value
// out of range is refused instead of wrapped.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// At most `limit` characters of an outside text echoed in a message or a
// log line: printable ASCII as it is, every other byte (control bytes, NUL,
// bytes above ASCII) as \xNN, and "..." after a text that was cut. What a
// caller sent can then come back neither whole nor able to break a line.
std::string excerpt(std::string_view text, std::size_t limit);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::string_view bytes);
// The value of one hexadecimal digit of either case (0-9, a-f, A-F), or -1
// for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// The text of an exception a task ended with ("unknown exception" for one
// that is not a std::exception); empty for none.
std::string exception_text(const std::exception_ptr& error);

// Constant-time comparison of two equal-length secrets (tokens, keys).
bool equal_secret(std::string_view a, std::string_view b);

// Replaces every occurrence of `from` in `text` with the result of `next()`.
template <class Next>
std::string replace_each(std::string_view text, std::string_view from, Next&& next) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (!from.empty()) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(next());
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qm
