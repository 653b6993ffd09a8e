/*
 * Stateless helpers that treat text as bytes and ignore the locale, so the parts of a multi-byte
 * character are handled one by one. Trimming answers a view into the caller's buffer, which must
 * outlive it, while the functions that build text answer new strings. Number parsing reports bad
 * input as an empty optional rather than by throwing.
 */
#include "base/strings.h"

#include <cstddef>
#include <optional>

namespace qm {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t begin = text.find_first_not_of(kSpace);
  // Blank text leaves here, since npos cannot take part in the length computed below.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(separator, pos);
    // With n separators there are n + 1 parts: empty text gives one empty part, and a trailing
    // separator adds an empty last one.
    parts.emplace_back(text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) break;
    pos = hit + 1;
  }
  return parts;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked per digit, so leading zeros are fine and nothing overflows.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    // The test above is this result <= max, rearranged. With max 65535 and value 6553, digit 5
    // passes, but 6 is refused because (65535 - 6) / 10 is 6552. Testing digit > max first keeps
    // max - digit from wrapping.
    value = value * 10 + digit;
  }
  return value;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so an input that spells out \x0a cannot be mistaken for an
    // escaped newline.
    bool plain = c >= 0x20 && c < 0x7f && c != '\\';
    std::size_t width = plain ? 1 : 4;
    // Tested before writing, so an escape is never split. The dots come on top of the limit: the
    // result can reach limit + 3 characters.
    if (out.size() + width > limit) return out + "...";
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the start of the digit table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47, or "Zm9v".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits. One byte left yields two characters and "==", two yield
    // three and "=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected without an early exit, so the position of the first mismatch does
  // not shorten the loop.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    // Rethrowing is how the held exception's type is reached; a null pointer must not get here, as
    // rethrowing it is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qm
