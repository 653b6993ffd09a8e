#pragma once

#include <optional>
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
// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 sequence
};

// One strictly decoded UTF-8 sequence at `at` (< text.size()): no overlong
// forms, no surrogates, nothing above U+10FFFF; none when invalid.
std::optional<CodePoint> decode_utf8_at(std::string_view text, std::size_t at);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// Characters (code points) of UTF-8 text; each byte of an invalid
// sequence counts as one.
std::size_t count_code_points(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid part).
std::string lossy_utf8(std::string_view bytes);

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
