#pragma once

// The one UTF-8 decoder: strict validation (no overlong forms, surrogates or
// code points past U+10FFFF), lossy repair, Unicode white space and cuts on
// character boundaries. Pure functions, safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;  // bytes taken by the character, 1 to 4
};

// The character at the start of `bytes`, or nothing when the bytes there do
// not form a valid sequence (or `bytes` is empty).
std::optional<Utf8Char> decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// True when `bytes` is the start of a valid character that ends too soon
// (where a cap may have cut a line), not a broken one.
bool is_cut_utf8_char(std::string_view bytes);

// Appends the UTF-8 form of `c`. REQUIRES: a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// `bytes` with every maximal invalid part replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode's White_Space property (tabs, line breaks, NBSP, U+3000, ...).
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end. Bytes that do not decode
// count as non-space, so invalid input is never cut inside a sequence.
std::string_view trim_unicode_white_space(std::string_view text);

// The number of characters (Unicode scalar values) of valid UTF-8 `text`;
// an invalid byte counts as one.
std::size_t utf8_length(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace qm
