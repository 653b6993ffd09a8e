#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string_view trim(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::vector<std::string> split(std::string_view text, char separator);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::string_view bytes);

// The one UTF-8 decoder. Strict: no overlong forms, no surrogates, nothing
// past U+10FFFF.
struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD when not valid
  // Bytes taken: the whole character, or else the longest start of one (at
  // least 1 byte), so that one maximal invalid part counts once.
  std::size_t length = 0;
  bool valid = false;
  // Invalid only because `bytes` ended inside the character.
  bool cut_short = false;
};

// Decodes the character at the start of `bytes`. REQUIRES: `bytes` is not
// empty.
Utf8Char decode_utf8_char(std::string_view bytes);

// Strict UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid part).
std::string lossy_utf8(std::string_view bytes);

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
