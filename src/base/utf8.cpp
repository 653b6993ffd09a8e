/*
 * Decodes, checks, repairs, trims and cuts UTF-8 text held in string views, and keeps no state
 * between calls. decode_utf8 is the base: it reads one character at the front, and the validating,
 * repairing, trimming and counting loops decode, then drop the reported length. Where it refuses,
 * lossy_utf8 asks invalid_prefix_length how many bytes to skip, and is_cut_utf8_char uses the same
 * measure to tell a cut tail from a broken one. The two must therefore accept the same byte
 * ranges.
 */
#include "base/utf8.h"

#include <algorithm>

namespace qm {

namespace {

// The length of the longest prefix of `bytes` that begins a valid sequence
// but is cut short or broken (at least 1), so one maximal invalid part
// becomes one U+FFFD. REQUIRES: no valid character at the start.
std::size_t invalid_prefix_length(std::string_view bytes) {
  auto b = static_cast<unsigned char>(bytes[0]);
  std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    // Running out of bytes and meeting a wrong byte both return the count so far: E3 80 at the end
    // and E3 80 'z' each give 2. E0 80 gives 1, because 80 is below A0, so the 80 is then handled
    // on its own.
    if (k >= bytes.size()) return k;
    auto c = static_cast<unsigned char>(bytes[k]);
    bool ok = (c & 0xC0) == 0x80;
    // The second byte's range rules out overlong forms, surrogates and
    // values above U+10FFFF.
    if (ok && k == 1) {
      ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c > 0x9F) && !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c > 0x8F);
    }
    if (!ok) return k;
  }
  return len;
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto b = static_cast<unsigned char>(bytes[0]);
  if (b < 0x80) return Utf8Char{b, 1};
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    value = b & 0x0F;
    if (b == 0xE0) low = 0xA0;   // overlong
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    value = b & 0x07;
    if (b == 0xF0) low = 0x90;   // overlong
    if (b == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    auto c = static_cast<unsigned char>(bytes[k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return std::nullopt;
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (c & 0x3F);
  }
  return Utf8Char{value, length};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::optional<Utf8Char> c = decode_utf8(bytes);
    if (!c) return false;
    bytes.remove_prefix(c->length);
  }
  return true;
}

bool is_cut_utf8_char(std::string_view bytes) {
  if (bytes.empty() || decode_utf8(bytes)) return false;
  auto b = static_cast<unsigned char>(bytes[0]);
  std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  // Nothing but missing bytes may be wrong: E2 82 needs 3 bytes and its good prefix covers both
  // present, so it is cut. For E2 'x' the prefix is 1 of 2, so it is broken.
  return len > bytes.size() && invalid_prefix_length(bytes) == bytes.size();
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (std::optional<Utf8Char> c = decode_utf8(bytes)) {
      out.append(bytes.substr(0, c->length));
      bytes.remove_prefix(c->length);
      continue;
    }
    out += "\xEF\xBF\xBD";
    // The skip is at least 1 byte, so the loop ends on any input.
    bytes.remove_prefix(invalid_prefix_length(bytes));
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    std::optional<Utf8Char> c = decode_utf8(text);
    if (!c || !is_unicode_white_space(c->value)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::optional<Utf8Char> c = decode_utf8(text.substr(start));
    // A character that stops short of the end has stray continuation bytes after it. For 20 80 the
    // start falls on the space, and 0 + 1 is not 2, so trimming stops.
    if (!c || start + c->length != text.size() || !is_unicode_white_space(c->value)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    std::optional<Utf8Char> c = decode_utf8(text);
    // Bad bytes count singly, so a lone E3 80 counts 2 here although lossy_utf8 turns it into one
    // U+FFFD.
    text.remove_prefix(c ? c->length : 1);
    ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out, and it exists because the text is longer than max_bytes.
  std::size_t end = max_bytes;
  // Back off continuation bytes so the cut lands before a character's lead.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace qm
