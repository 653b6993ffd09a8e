/*
 * Both string filters share one loop that decodes a character, asks a predicate and copies what is
 * kept, so they differ only in what they drop and in the final trim.
 */
#include "base/shown_text.h"

#include <optional>

#include "base/utf8.h"

namespace qm {

namespace {

template <class Drop>
std::string without(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::optional<Utf8Char> c = decode_utf8(text);
    std::size_t step = c ? c->length : 1;
    // Bytes that do not decode are copied one at a time, not dropped.
    if (!c || !drop(c->value)) out.append(text.substr(0, step));
    text.remove_prefix(step);
  }
  return out;
}

}  // namespace

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string strip_bidi_controls(std::string_view text) { return without(text, is_bidi_control); }

std::string neutralise_shown_text(std::string_view text) {
  // Dropping comes before trimming: in "\x01 a" the space is leading only once the control
  // character is gone.
  std::string kept = without(text, [](char32_t c) { return is_bidi_control(c) || is_control_character(c); });
  return std::string(trim_unicode_white_space(kept));
}

}  // namespace qm
